// The server's signals. In the listening process SIGTERM and SIGINT ask it to stop, SIGHUP to
// read its files again (the roster, the extensions) and SIGCHLD tells it that a session's
// process ended; each of them wakes its wait through a pipe. In a
// session's process SIGTERM ends the session and SIGINT is ignored, so that a Ctrl-C at the
// server's terminal stops the server (which lets sessions finish) rather than every session.
#pragma once

#include <csignal>

// Installs the listening process's handlers and ignores SIGPIPE. Returns the descriptor that
// becomes readable on each of those signals, or -1.
int install_server_signals();

// Reads away what the signals wrote to the wake descriptor.
void drain_wake(int wake);

// Returns how many stop signals (SIGTERM, SIGINT) have arrived.
int stop_signals_received();

// Returns how many reload signals (SIGHUP) have arrived.
int reload_signals_received();

// Blocks the server's signals until restore_signals(saved), so that a new session's process
// never runs with the listener's handlers.
void block_signals(sigset_t* saved);
void restore_signals(const sigset_t& saved);

// In a new session's process: closes the wake descriptor, installs the session's dispositions
// (SIGTERM's handler ends the session's waits through a pipe of its own, see
// request_session_stop) and lets the signals that block_signals held back arrive. The session also
// stops, as at SIGTERM, once its listening process (listener) is gone, so that it never runs on
// beside a restarted server, whose start removes what unfinished sessions left.
void enter_session_signals(int wake, const sigset_t& saved, pid_t listener);
