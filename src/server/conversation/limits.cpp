#include "server/conversation/limits.h"

#include "protocol/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The last words to a client after a limit or a stop: a few seconds are enough for a text.
constexpr auto FAREWELL_WAIT = std::chrono::seconds(5);

// The stop's pipe: the signal handler writes to it and nothing reads it, so that once a stop has
// come its reading end stays readable and ends every wait that watches it.
static int stop_pipe[2] = {-1, -1};
// Set from a signal handler: whether the session is to stop, and (only when there is no stop
// pipe) the connection whose reading side a stop shuts instead.
static volatile sig_atomic_t stop_flag = 0;
static volatile sig_atomic_t session_connection = -1;

int prepare_session_stop() {
    if (stop_pipe[0] >= 0)
        return 0;
    return pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK);
}

SessionWaits start_session_clock(const ServerOptions& options, int connection) {
    auto started = WaitClock::now();
    SessionWaits waits{{connection},
                       started,
                       started + options.session_limit,
                       started + options.signin_limit,
                       options.session_limit,
                       options.signin_limit,
                       options.answer_limit};
    if (stop_pipe[0] < 0) {
        session_connection = connection;
        // A stop that came before the connection was known still ends the session.
        if (stop_flag != 0)
            shutdown(connection, SHUT_RD);
    }
    // A stop that came before is in the pipe already: the first wait ends at once.
    begin_wait(&waits);
    return waits;
}

void begin_wait(SessionWaits* waits) {
    auto answer_end = WaitClock::now() + waits->answer;
    waits->binding = answer_end < waits->session_end ? Limit::ANSWER : Limit::SESSION;
    auto end = std::min(answer_end, waits->session_end);
    if (waits->signin_end < end) {
        waits->binding = Limit::SIGNIN;
        end = waits->signin_end;
    }
    waits->expired = Limit::NONE;
    waits->peer.deadline = end;
    waits->peer.cancel = stop_pipe[0];
}

void note_signed_in(SessionWaits* waits) {
    waits->signin_end = WaitClock::time_point::max();
}

void begin_farewell(SessionWaits* waits) {
    waits->binding = Limit::FAREWELL;
    waits->expired = Limit::NONE;
    waits->peer.deadline = WaitClock::now() + FAREWELL_WAIT;
    // The last words and the reading away of what the client still sends go on after a stop.
    waits->peer.cancel = -1;
}

void note_failed_wait(SessionWaits* waits) {
    bool limit_expired = errno == ETIMEDOUT && waits->binding != Limit::FAREWELL;
    waits->expired = limit_expired ? waits->binding : Limit::NONE;
}

Limit expired_limit(const SessionWaits& waits) {
    return waits.expired;
}

std::chrono::milliseconds limit_duration(const SessionWaits& waits, Limit limit, char* letter) {
    switch (limit) {
    case Limit::SESSION:
        *letter = 't';
        return waits.session;
    case Limit::SIGNIN:
        *letter = 'a';
        return waits.signin;
    default:
        *letter = 'i';
        return waits.answer;
    }
}

double session_elapsed(const SessionWaits& waits) {
    return std::chrono::duration<double>(WaitClock::now() - waits.started).count();
}

void request_session_stop() {
    int saved = errno;
    stop_flag = 1;
    // Ends the wait for the client at once, and every later one, while the connection stays
    // whole: the client may still be sending, and what it sends is read away before the close.
    if (stop_pipe[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(stop_pipe[1], &byte, 1);
        (void)ignored;
    } else if (session_connection >= 0) {
        shutdown(session_connection, SHUT_RD);
    }
    errno = saved;
}

bool stop_requested() {
    return stop_flag != 0;
}
