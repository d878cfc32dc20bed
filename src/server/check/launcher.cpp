#include "server/check/launcher.h"

#include "server/check/check_group.h"
#include "server/printable.h"
#include "server/report.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using CheckClock = std::chrono::steady_clock;

// The most bytes read from the check's output in one go.
constexpr size_t OUTPUT_PIECE = 16 * 1024;
// The room the note of a cut takes at the end of what is shown.
constexpr size_t CUT_NOTE_ROOM = 128;
// The status the sandbox ends with when its command was ended by a signal: 128 and the signal.
constexpr int SIGNALLED_STATUS = 128;
// How often the watch of a run in a control group looks at the group's counters of its limits.
constexpr std::chrono::milliseconds GROUP_LOOK = std::chrono::milliseconds(50);

extern char** environ;

namespace {

// The descriptors of one run, closed when it ends.
struct RunDescriptors {
    int output_read = -1;
    int output_write = -1;
    int null = -1;
    int staged = -1;
    int filter = -1;
    int program = -1;
    int process = -1; // the sandbox's process, as a pidfd
    ~RunDescriptors() {
        for (int descriptor : {output_read, output_write, null, staged, filter, program, process})
            if (descriptor >= 0)
                close(descriptor);
    }
};

// Returns a copy of descriptor above the ones the sandbox's process moves descriptors to,
// closed on exec, or -1.
int above_fixed(int descriptor) {
    return descriptor < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, CHECK_FREE_DESCRIPTOR);
}

// Returns a descriptor of path opened with flags above the sandbox's fixed ones, or -1.
int open_above_fixed(const std::string& path, int flags) {
    int opened = open(path.c_str(), flags | O_CLOEXEC);
    int moved = above_fixed(opened);
    if (opened >= 0)
        close(opened);
    return moved;
}

// Opens what a run of program needs into descriptors. Returns 0, or -1 with errno set.
int open_descriptors(const std::string& program, int staged, RunDescriptors* descriptors) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    descriptors->output_read = pipe_ends[0];
    descriptors->output_write = above_fixed(pipe_ends[1]);
    close(pipe_ends[1]);
    descriptors->null = open_above_fixed("/dev/null", O_RDONLY);
    descriptors->staged = above_fixed(staged);
    descriptors->filter = check_filter();
    descriptors->program = open_above_fixed(program, O_PATH);
    bool opened = descriptors->output_write >= 0 && descriptors->null >= 0 &&
                  descriptors->staged >= 0 && descriptors->filter >= 0 && descriptors->program >= 0;
    return opened ? 0 : -1;
}

// Becomes the sandbox as arguments say, in group, with descriptors in their places. Returns only
// by ending the process (127). Runs in a child of a threaded process: system calls only.
[[noreturn]] void become_sandbox(char* const* arguments, const RunDescriptors& descriptors,
                                 const CheckGroup& group) {
    // First, while the group's descriptors are where they were opened: all that the sandbox
    // starts is then the group's.
    if (join_check_group(group) < 0)
        _exit(127);
    if (dup2(descriptors.null, 0) < 0 || dup2(descriptors.output_write, 1) < 0 ||
        dup2(descriptors.output_write, 2) < 0 ||
        dup2(descriptors.staged, CHECK_STAGED_DESCRIPTOR) < 0 ||
        dup2(descriptors.filter, CHECK_FILTER_DESCRIPTOR) < 0 ||
        dup2(descriptors.program, CHECK_PROGRAM_DESCRIPTOR) < 0)
        _exit(127);
    // The sandbox hands on every descriptor it is given: the check gets these alone, whatever
    // the server inherited without close-on-exec.
    if (syscall(SYS_close_range, CHECK_FREE_DESCRIPTOR, ~0U, 0) != 0)
        _exit(127);
    // Root's processes have no limit on their number: the check's are another user's, who
    // keeps the server's group, which may read the staged files.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresuid(CHECK_USER, CHECK_USER, CHECK_USER) != 0))
        _exit(127);
    // After the change of user, which clears it: the sandbox never outlives the keeper.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        _exit(127);
    execve(SANDBOX_PROGRAM, arguments, environ);
    _exit(127);
}

// Returns what is shown of raw, the first bytes of an output of total bytes: each line as
// printable makes it, within CHECK_SHOWN_MAX with the note of a cut when not all fits.
std::string shown_output(const std::string& raw, int64_t total) {
    std::string shown;
    size_t room = CHECK_SHOWN_MAX - CUT_NOTE_ROOM;
    bool whole = static_cast<int64_t>(raw.size()) == total;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\n', start);
        size_t length = (end == std::string::npos ? raw.size() : end) - start;
        std::string line = printable(raw.data() + start, length);
        if (end != std::string::npos)
            line += '\n';
        if (shown.size() + line.size() > room) {
            // Each byte takes four at most, escaped.
            size_t fits = (room - shown.size()) / 4;
            shown += printable(raw.data() + start, std::min(fits, length));
            whole = false;
            break;
        }
        shown += line;
        start += length + 1;
    }
    if (!whole)
        shown += "\n[Salida cortada: se muestran sus primeros bytes, de " + std::to_string(total) +
                 ".]\n";
    return shown;
}

// Why the watch killed the sandbox.
enum class Killed { NOT, TIME, SESSION, OUTPUT };

// What the watch of a run saw.
struct Watch {
    std::string raw;
    int64_t total = 0;
    Killed killed_for = Killed::NOT;           // the limit for which the sandbox was killed
    GroupLimit group_limit = GroupLimit::NONE; // the group's, for which it was killed
};

// Reads the check's output until it ends, keeping its start, and kills the sandbox pid with
// its group when it outlasts until, writes more than output bytes, the other end of watched
// closes, or the group says it went past its memory or its processes.
void watch_run(pid_t pid, const RunDescriptors& descriptors, const CheckGroup& group,
               CheckClock::time_point until, int64_t output, int watched, Watch* watch) {
    // The channel is only watched for its end: nothing comes on it while its session waits.
    struct pollfd entries[3] = {
        {descriptors.output_read, POLLIN, 0}, {descriptors.process, POLLIN, 0}, {watched, 0, 0}};
    bool open = true, running = true;
    char piece[OUTPUT_PIECE];
    auto next_look = CheckClock::now();
    while (open || running) {
        auto now = CheckClock::now();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (left.count() <= 0) {
            watch->killed_for = Killed::TIME;
            break;
        }
        if (group.groups != nullptr && now >= next_look) {
            watch->group_limit = group_limit_passed(group);
            if (watch->group_limit != GroupLimit::NONE)
                break;
            next_look = now + GROUP_LOOK;
        }
        if (group.groups != nullptr)
            left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(next_look - now));
        entries[0].fd = open ? descriptors.output_read : -1;
        entries[1].fd = running ? descriptors.process : -1;
        if (poll(entries, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (entries[2].revents != 0) {
            watch->killed_for = Killed::SESSION;
            break;
        }
        if (entries[1].revents != 0)
            running = false;
        if (!open || entries[0].revents == 0)
            continue;
        ssize_t got = read(descriptors.output_read, piece, sizeof piece);
        if (got <= 0) {
            open = got < 0 && (errno == EINTR || errno == EAGAIN);
            continue;
        }
        size_t keep = std::min(static_cast<size_t>(got), CHECK_SHOWN_MAX - watch->raw.size());
        watch->raw.append(piece, keep);
        watch->total += got;
        if (watch->total > output) {
            watch->killed_for = Killed::OUTPUT;
            break;
        }
    }
    if (watch->killed_for != Killed::NOT || watch->group_limit != GroupLimit::NONE || running) {
        kill_check_group(group);
        kill(pid, SIGKILL);
    }
}

// Returns bytes in words, in the largest binary unit that gives a whole number.
std::string memory_words(int64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (unit < 3 && bytes > 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + " " + units[unit];
}

// Returns the words that name the limit of limits that the run went past, or an empty string:
// the group's, seen by the watch or when the run had ended.
std::string limit_passed(const Watch& watch, const CheckGroup& group, int status,
                         const struct rusage& usage, const CheckLimits& limits) {
    switch (watch.killed_for) {
    case Killed::OUTPUT:
        return "limite de salida (" + std::to_string(limits.output) + " bytes)";
    case Killed::SESSION:
        return "fin de su sesion";
    case Killed::TIME:
        return "limite de tiempo (" + seconds_text(limits.wall) + " s)";
    case Killed::NOT:
        break;
    }
    GroupLimit passed =
        watch.group_limit != GroupLimit::NONE ? watch.group_limit : group_limit_passed(group);
    if (passed == GroupLimit::MEMORY)
        return "limite de memoria (" + memory_words(limits.memory) + ")";
    if (passed == GroupLimit::PROCESSES)
        return "limite de procesos (" + std::to_string(limits.processes) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // The soft limit's SIGXCPU ends a process; one that catches it, the hard limit's SIGKILL.
    auto cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
    bool soft = WIFEXITED(status) && WEXITSTATUS(status) == SIGNALLED_STATUS + SIGXCPU;
    bool hard =
        WIFEXITED(status) && WEXITSTATUS(status) == SIGNALLED_STATUS + SIGKILL && cpu >= limits.cpu;
    if (soft || hard)
        return "limite de tiempo de CPU (" + seconds_text(limits.cpu) + " s)";
    // The other limits are the kernel's, which refuses a process its file past them (without a
    // group, its memory and its processes too), and the check's own output says so.
    return "";
}

} // namespace

CheckRun run_check(const std::vector<std::string>& check, const CheckLimits& limits,
                   const CheckGroups& groups, const CheckSubject& subject, int staged,
                   int watched) {
    CheckRun run;
    CheckGroup group;
    if (make_check_group(groups, limits, &group) < 0) {
        run.output = std::string("No se pudo preparar el grupo de control de la comprobacion: ") +
                     strerror(errno) + "\n";
        return run;
    }
    std::vector<std::string> words =
        sandbox_arguments(check, limits, subject, group.groups != nullptr);
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    RunDescriptors descriptors;
    if (open_descriptors(check[0], staged, &descriptors) < 0) {
        run.output = std::string("No se pudo preparar la comprobacion: ") + strerror(errno) + "\n";
        remove_check_group(&group);
        return run;
    }
    auto started = CheckClock::now();
    pid_t pid = fork();
    if (pid < 0) {
        run.output = std::string("No se pudo arrancar la comprobacion: ") + strerror(errno) + "\n";
        remove_check_group(&group);
        return run;
    }
    if (pid == 0)
        become_sandbox(arguments.data(), descriptors, group);
    close(descriptors.output_write);
    descriptors.output_write = -1;
    descriptors.process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (descriptors.process < 0) {
        // Without it the run's end could not be seen: it would be taken for one past its time.
        run.output = std::string("No se pudo vigilar la comprobacion: ") + strerror(errno) + "\n";
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        remove_check_group(&group);
        return run;
    }
    Watch watch;
    watch_run(pid, descriptors, group, started + limits.wall, limits.output, watched, &watch);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(CheckClock::now() - started);
    run.limit = limit_passed(watch, group, status, usage, limits);
    // The sandbox's end took every process of the check with it; the last may take a moment.
    if (remove_check_group(&group) < 0)
        report_server("aviso: no se pudo retirar el grupo de control %s de una comprobacion: %s",
                      group.name.c_str(), strerror(errno));
    run.end = !run.limit.empty()                              ? CheckEnd::LIMIT
              : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CheckEnd::PASSED
                                                              : CheckEnd::FAILED;
    run.output = shown_output(watch.raw, watch.total);
    return run;
}
