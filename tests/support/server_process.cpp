/*
 * Runs the server as a child process whose standard error goes into a pipe. A reader thread
 * appends what arrives to the shared report and wakes whoever waits on it, so the constructor,
 * wait_report and wait_exit all wait on one condition variable. The constructor returns once the
 * line with the port is complete, the report has ended or 30 s have passed. Reaping the child in
 * wait_exit or kill_hard sets exited, which tells the destructor not to signal or wait for that
 * process id again.
 */
#include "support/server_process.h"

#include "protocol/io.h"
#include "support/child_signals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

constexpr const char* LISTENING_MARK = "escuchando en 127.0.0.1:";

struct ServerProcess::State {
    pid_t pid = -1;
    int report_fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string report;
    // Offset in report just past the last text that wait_report matched.
    size_t report_seen = 0;
    // Set when the pipe gives no more; exited is separate and means that the child has been
    // reaped.
    bool ended = false;
    bool exited = false;
    int status = -1;
    std::thread reader;
};

// Collects the server's standard error until it ends.
static void read_report(ServerProcess::State* s) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read_some(s->report_fd, buffer, sizeof buffer);
        // The lock is taken after the blocking read, so others can use the report while the reader
        // waits for bytes.
        std::lock_guard<std::mutex> lock(s->mutex);
        if (got <= 0) {
            s->ended = true;
            s->changed.notify_all();
            return;
        }
        s->report.append(buffer, static_cast<size_t>(got));
        s->changed.notify_all();
    }
}

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& wrapper)
    : state_(std::make_shared<State>()) {
    int report_pipe[2];
    // Both ends close on exec, but the copy that dup2 makes on descriptor 2 does not inherit the
    // flag and stays open in the server.
    if (pipe2(report_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> words = wrapper;
    words.insert(words.end(), {SERVER_BINARY, "-p", "0"});
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must not change from here to the exec.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    state_->pid = fork();
    if (state_->pid < 0)
        throw std::runtime_error("fork");
    if (state_->pid == 0) {
        restore_default_signals();
        // A group of its own, so that a crash can take the server with its sessions' processes.
        setpgid(0, 0);
        dup2(report_pipe[1], 2);
        // Only the three standard descriptors pass to the server, as from a shell.
        close_range(3, ~0U, 0);
        if (wrapper.empty())
            execv(SERVER_BINARY, argv.data());
        else
            execvp(argv[0], argv.data());
        // Reached only when exec failed. _exit leaves without running the exit handlers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its write end, or the reader would never see the end of the pipe and
    // the join would hang.
    close(report_pipe[1]);
    state_->report_fd = report_pipe[0];
    state_->reader = std::thread(read_report, state_.get());

    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
        // Start-up may report what it recovered before the line that names the port.
        size_t mark = state_->report.find(LISTENING_MARK);
        // The newline is required because a read may split the line: "...:40" could arrive before
        // "123", and the port would be cut short.
        return state_->ended ||
               (mark != std::string::npos && state_->report.find('\n', mark) != std::string::npos);
    });
    size_t mark = state_->report.find(LISTENING_MARK);
    if (mark != std::string::npos)
        port_ = atoi(state_->report.c_str() + mark + strlen(LISTENING_MARK));
}

ServerProcess::~ServerProcess() {
    if (!state_->exited) {
        kill(state_->pid, SIGTERM);
        waitpid(state_->pid, nullptr, 0);
    }
    // The reader ends only when every holder of the pipe's write end has gone, and it uses
    // report_fd until then, so the join comes before the close.
    state_->reader.join();
    close(state_->report_fd);
}

pid_t ServerProcess::pid() const {
    return state_->pid;
}

std::vector<pid_t> ServerProcess::session_pids() const {
    std::vector<pid_t> pids;
    std::string tasks = "/proc/" + std::to_string(state_->pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return pids;
    while (const dirent* task = readdir(folder)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + task->d_name + "/children");
        pid_t child;
        // The file holds ids separated by spaces: "812 815 " adds two entries, and an empty file
        // adds none.
        while (children >> child)
            pids.push_back(child);
    }
    closedir(folder);
    std::sort(pids.begin(), pids.end());
    return pids;
}

void ServerProcess::send_signal(int signal) const {
    kill(state_->pid, signal);
}

bool ServerProcess::wait_report(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    size_t found = std::string::npos;
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        // Searching from report_seen makes a repeated wait for the same text need a new
        // occurrence. The constructor does not move it, so a first wait can match start-up lines.
        // The search comes before the test of ended, so text that arrived just before the end
        // still counts.
        found = state_->report.find(text, state_->report_seen);
        return found != std::string::npos || state_->ended;
    });
    if (found == std::string::npos)
        return false;
    state_->report_seen = found + text.size();
    return true;
}

std::string ServerProcess::report() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->report;
}

int ServerProcess::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    // waitpid has no time limit of its own, so the child is polled without blocking. After the
    // deadline it is killed and then reaped, and a death by signal gives -1 below.
    while (waitpid(state_->pid, &raw, WNOHANG) != state_->pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(state_->pid, SIGKILL);
            waitpid(state_->pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state_->exited = true;
    // The process is gone, but the last lines it wrote may still be in the pipe: the report is
    // whole only once the reader has seen the pipe's end.
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return state_->ended; });
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

void ServerProcess::kill_hard() {
    if (state_->exited)
        return;
    // The negative id signals the whole process group, which the child created with setpgid before
    // its exec.
    kill(-state_->pid, SIGKILL);
    waitpid(state_->pid, nullptr, 0);
    state_->exited = true;
}
