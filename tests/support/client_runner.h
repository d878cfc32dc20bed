// Runs the real ondrevia binary as a child process: arguments, standard input from a pipe,
// optionally a pseudo-terminal as its controlling terminal; collects stdout, stderr, the
// terminal's output and how the process ended.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class ScriptedServer;

struct ClientOptions {
    std::string stdin_data;       // written to standard input, which then ends
    bool keep_stdin_open = false; // leave standard input open for write_stdin / close_stdin
    bool use_terminal = false;    // give the process a pseudo-terminal as controlling terminal
    bool stdio_on_terminal =
        false;                     // with use_terminal: standard input, output and error are it too
    std::string working_directory; // empty: the test's own
    std::string stdout_path;       // when set, standard output is this file (opened for writing)
    int stdout_fd = -1;            // when set (no stdout_path): standard output is this descriptor
    std::string program;           // empty: the client; else the program run in its place
    std::string argv0;             // empty: the program's path
    mode_t umask_value = 022;
    int open_files_limit = 0;         // when above 0, the most descriptors the process may hold
    std::vector<std::string> wrapper; // a program and its arguments that run the client, if any
    // With use_terminal: the client runs as a shell's job does, in a process group of its own in
    // the terminal's foreground, beneath a parent that leads the terminal's session; so the
    // stop signals stop it. The parent ends as the client ended.
    bool as_job = false;
    int closed_descriptor = -1; // when 0, 1 or 2: that standard descriptor is closed at the start
    std::string preload;        // when set, a library loaded ahead of the others (LD_PRELOAD)
};

struct ClientResult {
    int status = -1;              // exit status, -1 when the process did not exit normally
    int signal = 0;               // the signal that ended it, if any
    bool timed_out = false;       // killed because it did not end in time
    std::string out;              // standard output
    std::string err;              // standard error
    std::string terminal;         // what the process wrote to its terminal
    bool terminal_echoes = false; // the terminal's ECHO flag once the process had ended
};

class ClientProcess {
  public:
    ClientProcess(const std::vector<std::string>& args, const ClientOptions& options = {});
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Adds bytes to standard input (with keep_stdin_open).
    void write_stdin(const std::string& bytes);
    // Ends standard input.
    void close_stdin();

    // Waits until the terminal output holds text after what earlier waits consumed.
    // Returns false when the time ran out.
    bool wait_terminal(const std::string& text, int timeout_ms = 30000);
    // Types bytes on the terminal.
    void type(const std::string& bytes);
    // Returns true when the terminal echoes what is typed (its ECHO flag).
    bool terminal_echoes() const;
    // Returns the client's process id (with as_job, the job's, not its parent's).
    pid_t pid() const;
    // Waits until standard output holds text. Returns false when the time ran out.
    bool wait_stdout(const std::string& text, int timeout_ms = 30000);

    // Waits for the process to end, killing it when it outlives the time, then for the end of
    // its output (pipes and terminal), so that nothing it wrote is missed. Returns what it did.
    ClientResult wait(int timeout_ms = 60000);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Returns the arguments that point the client at server: -p PORT -s 127.0.0.1.
std::vector<std::string> server_args(const ScriptedServer& server);

// Runs the client to its end with the given arguments and options.
ClientResult run_client(const std::vector<std::string>& args, const ClientOptions& options = {});

// Runs the real server program to its end with args, as the staff run its commands, under
// wrapper (a program's absolute path and its first arguments; none: directly).
ClientResult run_server_command(const std::vector<std::string>& args,
                                const std::vector<std::string>& wrapper = {});

// Types password at the client's terminal for a new password: at its prompt and again at the
// prompt that asks for it once more, each once it has come. Returns false when one did not come.
bool type_new_password(ClientProcess* client, const std::string& password);
