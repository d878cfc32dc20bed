// What ends a session before its end: its three time limits and the server's stop.
#pragma once

#include "protocol/io.h"
#include "server/options.h"

// The limit that binds a wait, or that ended one.
enum class Limit {
    NONE,     // no limit: the wait did not run out of time
    SESSION,  // the whole session's limit (-t)
    SIGNIN,   // the limit of its signing in, from its connection (-a)
    ANSWER,   // the limit of one answer or block (-i)
    FAREWELL, // the short wait of the last words, which is no limit of the student's
};

// A session's waits for its client: the peer that they wait on (the connection, the current
// wait's deadline and the stop's cancelling descriptor), the session's clock and limits, the
// limit that binds the current wait and the one that ended the last failed exchange.
struct SessionWaits {
    Peer peer;
    WaitClock::time_point started;
    WaitClock::time_point session_end;
    WaitClock::time_point signin_end; // max() once the student has signed in
    std::chrono::milliseconds session;
    std::chrono::milliseconds signin;
    std::chrono::milliseconds answer;
    Limit binding = Limit::NONE;
    Limit expired = Limit::NONE;
};

// Starts the session's clock for connection: its whole-session limit counts from now, and its
// waits are from now on ended by a stop (see request_session_stop). Returns the session's waits,
// the first one begun.
SessionWaits start_session_clock(const ServerOptions& options, int connection);

// Starts one wait for the client (for one answer or block, or for the client to take what is
// sent): it ends at the nearest of the session's end, the signing in's end (until the student has
// signed in) and the answer limit from now.
void begin_wait(SessionWaits* waits);

// Notes that the student has signed in: the signing in's limit binds no later wait.
void note_signed_in(SessionWaits* waits);

// Starts a short wait of its own for the last words to a client, after any limit has expired
// or a stop: a stop does not end this wait.
void begin_farewell(SessionWaits* waits);

// Notes how the current wait failed, from errno as the failed exchange left it: a time-out
// (ETIMEDOUT) expired the limit that binds it. Called at once after the failure.
void note_failed_wait(SessionWaits* waits);

// Returns the limit that ended the last failed exchange, or Limit::NONE when none did (a lost
// connection, a bad answer, a stop).
Limit expired_limit(const SessionWaits& waits);

// Returns the time that the limit (SESSION, SIGNIN or ANSWER) allows, and its option letter in
// letter.
std::chrono::milliseconds limit_duration(const SessionWaits& waits, Limit limit, char* letter);

// Returns the seconds since the session's clock was started.
double session_elapsed(const SessionWaits& waits);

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
