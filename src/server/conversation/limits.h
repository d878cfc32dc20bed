// What ends a session before its end: its two time limits and the server's stop.
// Each session has its own clock (one per thread; the server runs one session per process).
#pragma once

#include "server/options.h"

// The limit that ended a wait, if any.
enum class Limit {
    NONE,    // the wait did not run out of time
    SESSION, // the whole session's limit (-t)
    ANSWER,  // the limit of one answer or block (-i)
};

// Starts the session's clock: its whole-session limit counts from now. The session's waits
// for the client on connection are from now on ended by a stop (see request_session_stop).
void start_session_clock(const ServerOptions& options, int connection);

// Starts one wait for the client (for one answer or block, or for the client to take what is
// sent): it ends at the nearer of the session's end and the answer limit from now.
void begin_wait();

// Starts a short wait of its own for the last words to a client, after any limit has expired
// or a stop: a stop does not end this wait.
void begin_farewell();

// Returns the limit that has expired on the current wait, or Limit::NONE. Called after a
// failed exchange, it tells a time-out from a lost connection or a bad answer.
Limit expired_limit();

// Returns the time that the limit allows, and its option letter in letter.
std::chrono::milliseconds limit_duration(Limit limit, char* letter);

// Returns the seconds since the session's clock was started.
double session_elapsed();

// Makes ready what request_session_stop() needs in a session's process: the pipe whose end the
// session's waits watch. Called once, before the stop's signal handler is installed. Returns 0,
// or -1 when the pipe cannot be made (a stop then shuts the connection's reading side instead).
int prepare_session_stop();

// Asks the running session to end: its waits for the client (all but the farewell's) fail at
// once with ECANCELED, the connection staying whole in both directions for the last words and
// for reading away what the client still sends; and stop_requested() becomes true. Safe in a
// signal handler, from any of the process's threads.
void request_session_stop();

// Returns true once request_session_stop() has been called.
bool stop_requested();
