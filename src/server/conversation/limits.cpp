#include "server/conversation/limits.h"

#include "protocol/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The last words to a client after a limit or a stop: a few seconds are enough for a text.
constexpr auto FAREWELL = std::chrono::seconds(5);

namespace {
struct SessionClock {
    WaitClock::time_point started;
    WaitClock::time_point session_end = WaitClock::time_point::max();
    std::chrono::milliseconds answer = DEFAULT_ANSWER_LIMIT;
    std::chrono::milliseconds session = DEFAULT_SESSION_LIMIT;
    Limit binding = Limit::NONE; // the limit that ends the current wait
};
} // namespace

static thread_local SessionClock clock_now;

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

void start_session_clock(const ServerOptions& options, int connection) {
    clock_now.started = WaitClock::now();
    clock_now.session = options.session_limit;
    clock_now.session_end = clock_now.started + options.session_limit;
    clock_now.answer = options.answer_limit;
    if (stop_pipe[0] < 0) {
        session_connection = connection;
        // A stop that came before the connection was known still ends the session.
        if (stop_flag != 0)
            shutdown(connection, SHUT_RD);
    }
    // A stop that came before is in the pipe already: the first wait ends at once.
    begin_wait();
}

void begin_wait() {
    auto answer_end = WaitClock::now() + clock_now.answer;
    clock_now.binding = answer_end < clock_now.session_end ? Limit::ANSWER : Limit::SESSION;
    set_wait_deadline(std::min(answer_end, clock_now.session_end));
    set_wait_cancel(stop_pipe[0]);
}

void begin_farewell() {
    clock_now.binding = Limit::NONE;
    set_wait_deadline(WaitClock::now() + FAREWELL);
    // The last words and the reading away of what the client still sends go on after a stop.
    set_wait_cancel(-1);
}

Limit expired_limit() {
    if (clock_now.binding == Limit::NONE || WaitClock::now() < wait_deadline())
        return Limit::NONE;
    return clock_now.binding;
}

std::chrono::milliseconds limit_duration(Limit limit, char* letter) {
    *letter = limit == Limit::SESSION ? 't' : 'i';
    return limit == Limit::SESSION ? clock_now.session : clock_now.answer;
}

double session_elapsed() {
    return std::chrono::duration<double>(WaitClock::now() - clock_now.started).count();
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
