// Runs the real server for tests: on a free port of 127.0.0.1, storing into a folder
// of the test's, with its report on standard error collected.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class ServerProcess {
  public:
    // Starts the server with "-p 0" and args, and waits until it reports its port (or ends).
    // With a wrapper (a program, found on the PATH, and its first arguments), the wrapper runs
    // instead, with the server's path and arguments after its own: pid(), the signals and the
    // exit status are then the wrapper's process's, so a wrapper that keeps the server in that
    // process or as it (exec, "strace -D") keeps them the server's.
    explicit ServerProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& wrapper = {});
    // Stops the server if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Returns the port it listens on, or 0 when it ended without listening.
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // Returns the server's process id.
    pid_t pid() const;
    // Returns the process ids of the server's sessions now running, in increasing order (read from
    // /proc: the children of each of the server's threads).
    std::vector<pid_t> session_pids() const;
    // Sends signal to the server.
    void send_signal(int signal) const;

    // Waits until the report holds text after what earlier waits consumed. Returns false when
    // the time ran out or the server ended first.
    bool wait_report(const std::string& text, int timeout_ms = 30000);
    // Returns everything it has reported so far; after wait_exit, its whole report.
    std::string report();
    // Waits for the server to end by itself (killing it after the time), then for the end of
    // its report. Returns its exit status, or -1 when it did not exit normally.
    int wait_exit(int timeout_ms = 30000);
    // Kills the server and its sessions' processes with SIGKILL, as a crash would, and waits
    // for it to end.
    void kill_hard();

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};
