#include "support/client_runner.h"

#include "protocol/io.h"
#include "support/child_signals.h"
#include "support/scripted_server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

struct ClientProcess::State {
    pid_t pid = -1;
    pid_t job = -1; // with as_job, the client beneath pid
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1, wake_fd[2] = {-1, -1};
    // The terminal's two sides; this process keeps the child's side open while the child runs,
    // so that reading the terminal never fails while the child has it closed.
    int terminal_fd = -1, terminal_child = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending_stdin, out, err, terminal;
    size_t terminal_seen = 0;
    bool stdin_closing = false;
    bool finished = false;
    std::thread pump;
    ClientResult result;
    bool waited = false;
};

namespace {

// Moves bytes between the child's pipes and the buffers until every output stream has ended:
// the pipes at their end, the terminal once no process holds its other side.
void pump_streams(ClientProcess::State* s) {
    // Writing to the standard input of a child that has gone fails with EPIPE here; the signal
    // stays pending in this thread, and the rest of the test process keeps the default.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    for (;;) {
        struct pollfd fds[5];
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stdin_fd >= 0 && s->pending_stdin.empty() && s->stdin_closing) {
                close(s->stdin_fd);
                s->stdin_fd = -1;
            }
            fds[count++] = {s->wake_fd[0], POLLIN, 0};
            if (s->stdin_fd >= 0 && !s->pending_stdin.empty())
                fds[count++] = {s->stdin_fd, POLLOUT, 0};
        }
        for (int fd : {s->stdout_fd, s->stderr_fd, s->terminal_fd})
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        if (s->stdout_fd < 0 && s->stderr_fd < 0 && s->terminal_fd < 0)
            break;
        if (poll(fds, static_cast<nfds_t>(count), 1000) < 0 && errno != EINTR)
            break;
        std::lock_guard<std::mutex> lock(s->mutex);
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            int fd = fds[i].fd;
            char buffer[65536];
            if (fd == s->wake_fd[0]) {
                read(fd, buffer, sizeof buffer);
            } else if (fd == s->stdin_fd) {
                ssize_t sent = write(fd, s->pending_stdin.data(), s->pending_stdin.size());
                if (sent > 0)
                    s->pending_stdin.erase(0, static_cast<size_t>(sent));
                else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    s->pending_stdin.clear();
                    s->stdin_closing = true;
                }
            } else {
                ssize_t got = read(fd, buffer, sizeof buffer);
                std::string& sink = fd == s->stdout_fd   ? s->out
                                    : fd == s->stderr_fd ? s->err
                                                         : s->terminal;
                if (got > 0) {
                    sink.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(fd);
                    (fd == s->stdout_fd   ? s->stdout_fd
                     : fd == s->stderr_fd ? s->stderr_fd
                                          : s->terminal_fd) = -1;
                }
            }
        }
        s->changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    s->finished = true;
    s->changed.notify_all();
}

// In the child that leads the terminal's session: forks the client's process, which takes a
// process group of its own and the terminal's foreground, and returns in it; this process stays
// as the job's parent, sends the job's id on report, lets go of every descriptor and ends as
// the job ends. Only calls that
// are safe between fork and exec.
void start_as_job(int terminal, int report) {
    pid_t job = fork();
    if (job < 0)
        _exit(127);
    if (job == 0) {
        setpgid(0, 0);
        // Taking the foreground from outside it raises SIGTTOU, which a shell's child ignores.
        sigset_t output_stop, previous;
        sigemptyset(&output_stop);
        sigaddset(&output_stop, SIGTTOU);
        sigprocmask(SIG_BLOCK, &output_stop, &previous);
        tcsetpgrp(terminal, getpid());
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        close(report);
        return;
    }
    (void)!write(report, &job, sizeof job);
    // The job's parent holds none of the pipes, so that each ends when the job lets it go.
    close_range(0, ~0U, 0);
    int raw = 0;
    while (waitpid(job, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(raw)) {
        struct rlimit no_core {};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(WTERMSIG(raw), SIG_DFL);
        kill(getpid(), WTERMSIG(raw));
    }
    _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 127);
}

void wake(ClientProcess::State* s) {
    char byte = 1;
    (void)!write(s->wake_fd[1], &byte, 1);
}

} // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& args, const ClientOptions& options)
    : state_(std::make_unique<State>()) {
    State* s = state_.get();
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
        pipe2(s->wake_fd, O_CLOEXEC | O_NONBLOCK))
        throw std::runtime_error("pipe");
    int& terminal_child = s->terminal_child;
    if (options.use_terminal) {
        if (openpty(&s->terminal_fd, &terminal_child, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        fcntl(s->terminal_fd, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_child, F_SETFD, FD_CLOEXEC);
    }

    std::string program = options.program.empty() ? ONDREVIA_BINARY : options.program;
    std::vector<std::string> words = options.wrapper;
    words.push_back(options.argv0.empty() ? program : options.argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // A leak checker built into the client opens files as the process ends, which a full
    // descriptor table forbids; with a descriptor limit it is switched off. A library loaded
    // ahead of the others comes before the sanitizer's runtime, which must be told to accept it.
    static const char SANITIZER_OPTIONS[] = "ASAN_OPTIONS=";
    std::string sanitizer_extra;
    if (options.open_files_limit > 0)
        sanitizer_extra += ":detect_leaks=0";
    if (!options.preload.empty())
        sanitizer_extra += ":verify_asan_link_order=0";
    std::string sanitizer_entry, preload_entry = "LD_PRELOAD=" + options.preload;
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (sanitizer_extra.empty() ||
            strncmp(*entry, SANITIZER_OPTIONS, sizeof SANITIZER_OPTIONS - 1) != 0)
            environment.push_back(*entry);
    if (!sanitizer_extra.empty()) {
        const char* sanitizer = getenv("ASAN_OPTIONS");
        sanitizer_entry =
            std::string(SANITIZER_OPTIONS) + (sanitizer ? sanitizer : "") + sanitizer_extra;
        environment.push_back(sanitizer_entry.data());
    }
    if (!options.preload.empty())
        environment.push_back(preload_entry.data());
    environment.push_back(nullptr);
    int job_report[2] = {-1, -1};
    if (options.as_job && pipe2(job_report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    s->pid = fork();
    if (s->pid < 0)
        throw std::runtime_error("fork");
    if (s->pid == 0) {
        restore_default_signals();
        setsid();
        if (terminal_child >= 0)
            ioctl(terminal_child, TIOCSCTTY, 0);
        if (options.as_job && terminal_child >= 0)
            start_as_job(terminal_child, job_report[1]);
        bool on_terminal = terminal_child >= 0 && options.stdio_on_terminal;
        dup2(on_terminal ? terminal_child : in[0], 0);
        if (on_terminal)
            dup2(terminal_child, 1);
        else if (options.stdout_path.empty())
            dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
        else {
            int file = open(options.stdout_path.c_str(), O_WRONLY);
            if (file < 0)
                _exit(127);
            dup2(file, 1);
            close(file);
        }
        dup2(on_terminal ? terminal_child : err[1], 2);
        // Only the three standard descriptors pass to the client, as from a shell.
        close_range(3, ~0U, 0);
        if (options.open_files_limit > 0) {
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        umask(options.umask_value);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(127);
        // A client that a test ends by SIGQUIT leaves no core file behind.
        struct rlimit no_core {};
        setrlimit(RLIMIT_CORE, &no_core);
        if (options.closed_descriptor >= 0 && options.closed_descriptor <= 2)
            close(options.closed_descriptor);
        execve(options.wrapper.empty() ? program.c_str() : options.wrapper[0].c_str(), argv.data(),
               environment.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.as_job) {
        close(job_report[1]);
        ssize_t got = read_full(job_report[0], &s->job, sizeof s->job);
        close(job_report[0]);
        if (got != static_cast<ssize_t>(sizeof s->job)) {
            kill(s->pid, SIGKILL);
            throw std::runtime_error("the job did not start");
        }
    }
    s->stdin_fd = in[1];
    s->stdout_fd = out[0];
    s->stderr_fd = err[0];
    fcntl(s->stdin_fd, F_SETFL, O_NONBLOCK);
    s->pending_stdin = options.stdin_data;
    s->stdin_closing = !options.keep_stdin_open;
    s->pump = std::thread(pump_streams, s);
}

ClientProcess::~ClientProcess() {
    wait();
}

void ClientProcess::write_stdin(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pending_stdin += bytes;
    wake(state_.get());
}

void ClientProcess::close_stdin() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stdin_closing = true;
    wake(state_.get());
}

bool ClientProcess::wait_terminal(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    size_t found = std::string::npos;
    bool ok = state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        found = state_->terminal.find(text, state_->terminal_seen);
        return found != std::string::npos || state_->terminal_fd < 0;
    });
    if (!ok || found == std::string::npos)
        return false;
    state_->terminal_seen = found + text.size();
    return true;
}

void ClientProcess::type(const std::string& bytes) {
    write_full(state_->terminal_fd, bytes.data(), bytes.size());
}

bool ClientProcess::terminal_echoes() const {
    struct termios settings {};
    if (tcgetattr(state_->terminal_fd, &settings) != 0)
        return false;
    return (settings.c_lflag & ECHO) != 0;
}

pid_t ClientProcess::pid() const {
    return state_->job > 0 ? state_->job : state_->pid;
}

bool ClientProcess::wait_stdout(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return state_->out.find(text) != std::string::npos || state_->stdout_fd < 0;
    }) && state_->out.find(text) != std::string::npos;
}

ClientResult ClientProcess::wait(int timeout_ms) {
    State* s = state_.get();
    if (s->waited)
        return s->result;
    s->waited = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    for (;;) {
        pid_t done = waitpid(s->pid, &raw, WNOHANG);
        if (done == s->pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            if (s->job > 0)
                kill(s->job, SIGKILL);
            kill(s->pid, SIGKILL);
            waitpid(s->pid, &raw, 0);
            s->result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(raw))
        s->result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        s->result.signal = WTERMSIG(raw);
    struct termios settings {};
    if (s->terminal_child >= 0 && tcgetattr(s->terminal_child, &settings) == 0)
        s->result.terminal_echoes = (settings.c_lflag & ECHO) != 0;
    {
        // With the child's side of the terminal closed here too, the terminal ends once the
        // child's last write has been read, as the pipes do.
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stdin_closing = true;
        if (s->terminal_child >= 0)
            close(s->terminal_child);
        s->terminal_child = -1;
    }
    wake(s);
    s->pump.join();
    close(s->wake_fd[0]);
    close(s->wake_fd[1]);
    if (s->stdin_fd >= 0)
        close(s->stdin_fd);
    s->result.out = s->out;
    s->result.err = s->err;
    s->result.terminal = s->terminal;
    return s->result;
}

std::vector<std::string> server_args(const ScriptedServer& server) {
    return {"-p", server.port_text(), "-s", "127.0.0.1"};
}

ClientResult run_client(const std::vector<std::string>& args, const ClientOptions& options) {
    ClientProcess client(args, options);
    return client.wait();
}

ClientResult run_server_command(const std::vector<std::string>& args,
                                const std::vector<std::string>& wrapper) {
    ClientOptions options;
    options.program = SERVER_BINARY;
    options.wrapper = wrapper;
    return run_client(args, options);
}

bool type_new_password(ClientProcess* client, const std::string& password) {
    for (const char* prompt : {"Password: ", "Repita el password tecleado anteriormente: "}) {
        if (!client->wait_terminal(prompt))
            return false;
        client->type(password + "\n");
    }
    return true;
}
