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
    explicit ServerProcess(const std::vector<std::string>& args);
    // Stops the server if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Returns the port it listens on, or 0 when it ended without listening.
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    // Waits until the report holds text after what earlier waits consumed. Returns false when
    // the time ran out or the server ended first.
    bool wait_report(const std::string& text, int timeout_ms = 30000);
    // Returns everything it has reported so far.
    std::string report();
    // Waits for the server to end by itself (killing it after the time). Returns its exit
    // status, or -1 when it did not exit normally.
    int wait_exit(int timeout_ms = 30000);

    struct State;

  private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// A new empty folder for one test, removed with everything in it at the end of the test.
struct ScratchFolder {
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Returns the path of name inside the folder.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Returns the whole content of the file at path, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

// Writes content to a new file at path.
void write_file(const std::string& path, const std::string& content);

// Returns the names in the folder at path, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string& path);
