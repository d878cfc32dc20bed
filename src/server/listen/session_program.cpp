#include "server/listen/session_program.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef SESSION_PROGRAMS
#error "SESSION_PROGRAMS names the installed session's programs' folder from the server's"
#endif

// The names of the session's programs: the plain one, and the one that speaks TLS.
constexpr const char* SESSION_PROGRAM_NAME = "ondrevia-session";
constexpr const char* ENCRYPTED_SESSION_PROGRAM_NAME = "ondrevia-session-tls";
// The descriptors a session's process finds its connection, its channel and the report's budget
// on.
constexpr int CONNECTION_DESCRIPTOR = 3;
constexpr int CHANNEL_DESCRIPTOR = 4;
constexpr int REPORT_BUDGET_DESCRIPTOR = 5;
// Where the program's own descriptor waits for the exec, which closes it.
constexpr int PROGRAM_DESCRIPTOR = 6;

extern char** environ;

// Returns the folder of the server's own program, or an empty string when it cannot be told.
static std::string own_folder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    std::string own(path, static_cast<size_t>(length));
    return own.substr(0, own.find_last_of('/'));
}

int open_session_program(bool encrypted, std::string* path) {
    std::string folder = own_folder();
    if (folder.empty()) {
        *path = "/proc/self/exe";
        errno = ENOENT;
        return -1;
    }
    const char* name = encrypted ? ENCRYPTED_SESSION_PROGRAM_NAME : SESSION_PROGRAM_NAME;
    *path = folder + "/" + name;
    int program = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (program >= 0 || errno != ENOENT)
        return program;
    *path = folder + "/" + SESSION_PROGRAMS + "/" + name;
    return open(path->c_str(), O_RDONLY | O_CLOEXEC);
}

namespace {

// What the new process needs to become the session's program.
struct SpawnPlan {
    int program;
    int null;
    int connection;
    int channel;
    int report_budget;
    char** arguments;
    const sigset_t* mask;
    pid_t listener;
};

// The new process's stack while it shares the listener's memory, up to the exec: spawn_session
// runs in the listener's main thread only, which waits meanwhile.
constexpr size_t SPAWN_STACK_SIZE = 64 * 1024;
alignas(16) char spawn_stack[SPAWN_STACK_SIZE];

// Becomes the session's program as plan says. Returns only by ending the process (127).
// It shares the listener's memory until the exec: only system calls, nothing that allocates, and
// no instrumentation that writes to the listener's memory.
__attribute__((no_sanitize("address", "undefined"))) int become_session(void* argument) {
    const SpawnPlan& plan = *static_cast<const SpawnPlan*>(argument);
    // The listener's handlers are never run here: a signal waits for the exec, which resets them.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGCHLD})
        sigaction(signal, &default_action, nullptr);
    // The descriptors move above the ones they go to first, so that none is overwritten.
    int above = PROGRAM_DESCRIPTOR + 1;
    int moved_connection = fcntl(plan.connection, F_DUPFD_CLOEXEC, above);
    int moved_channel = fcntl(plan.channel, F_DUPFD_CLOEXEC, above);
    int moved_budget = fcntl(plan.report_budget, F_DUPFD_CLOEXEC, above);
    int moved_program = fcntl(plan.program, F_DUPFD_CLOEXEC, above);
    int moved_null = fcntl(plan.null, F_DUPFD_CLOEXEC, above);
    if (moved_connection < 0 || moved_channel < 0 || moved_budget < 0 || moved_program < 0 ||
        moved_null < 0 || dup2(moved_null, STDIN_FILENO) < 0 ||
        dup2(moved_null, STDOUT_FILENO) < 0 || dup2(moved_connection, CONNECTION_DESCRIPTOR) < 0 ||
        dup2(moved_channel, CHANNEL_DESCRIPTOR) < 0 ||
        dup2(moved_budget, REPORT_BUDGET_DESCRIPTOR) < 0 ||
        dup3(moved_program, PROGRAM_DESCRIPTOR, O_CLOEXEC) < 0 || close_range(above, ~0U, 0) < 0)
        _exit(127);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The listener may have gone before the request was made.
    if (getppid() != plan.listener)
        _exit(127);
    sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    execveat(PROGRAM_DESCRIPTOR, "", plan.arguments, environ, AT_EMPTY_PATH);
    _exit(127);
}

} // namespace

pid_t spawn_session(int program, int null, int connection, int channel, int report_budget,
                    const std::string& run, int number, const std::string& peer,
                    const sigset_t& mask) {
    std::string number_text = std::to_string(number);
    std::string peer_text = peer;
    std::string run_text = run;
    char* arguments[] = {const_cast<char*>(SESSION_PROGRAM_NAME), number_text.data(),
                         peer_text.data(), run_text.data(), nullptr};
    SpawnPlan plan{program, null, connection, channel, report_budget, arguments, &mask, getpid()};
    // The new process shares the listener's memory until its exec, as posix_spawn's does: no
    // copy of the listener's pages (its keeper threads' stacks among them), however many
    // sessions are open; the listener's thread waits until the exec.
    return clone(become_session, spawn_stack + SPAWN_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 &plan);
}
