// The session's program, ondrevia-session (ondrevia-session-tls for a server with TLS), which
// serves each accepted connection in a process that starts afresh (an address layout and a stack
// canary of its own) and confines itself before it reads a byte from the client.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

// Opens the session's program, the one that speaks TLS when encrypted (ondrevia-session-tls):
// the one beside the server's own program when there is one (a build folder), else the one
// installed in the libexec folder beside the server's. Returns its descriptor, kept for the
// server's life so that every session runs the program the server started with, or -1 with errno
// set and path set to the path last tried.
int open_session_program(bool encrypted, std::string* path);

// Starts the session's program (its descriptor program) for the session numbered number of the
// run named run, whose client is peer ("address:port"), with connection as its descriptor 3, its
// end of the keeper's channel as 4 and the report's budget (report_budget) as 5, /dev/null (null)
// as its standard input and output, the server's standard error as its own, and mask as its
// signal mask; it gets SIGTERM when the listening process ends. No other descriptor reaches it.
// Returns its process id, or -1 with errno set.
pid_t spawn_session(int program, int null, int connection, int channel, int report_budget,
                    const std::string& run, int number, const std::string& peer,
                    const sigset_t& mask);
