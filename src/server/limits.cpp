#include "server/limits.h"

#include "protocol/io.h"

#include <csignal>
#include <sys/socket.h>

// The last words to a client after a limit or a stop: a few seconds are enough for a text.
constexpr auto FAREWELL = std::chrono::seconds(5);

namespace {
struct SessionClock {
    WaitClock::time_point started;
    WaitClock::time_point session_end = WaitClock::time_point::max();
    std::chrono::seconds answer{DEFAULT_ANSWER_SECONDS};
    int session_seconds = DEFAULT_SESSION_SECONDS;
    Limit binding = Limit::NONE; // the limit that ends the current wait
};
} // namespace

static thread_local SessionClock clock_now;

// Set from a signal handler: the session's connection and whether it is to stop.
static volatile sig_atomic_t session_connection = -1;
static volatile sig_atomic_t stop_flag = 0;

void start_session_clock(const ServerOptions& options, int connection) {
    clock_now.started = WaitClock::now();
    clock_now.session_seconds = options.session_seconds;
    clock_now.session_end = clock_now.started + std::chrono::seconds(options.session_seconds);
    clock_now.answer = std::chrono::seconds(options.answer_seconds);
    session_connection = connection;
    // A stop that came before the connection was known still ends the session.
    if (stop_flag != 0)
        shutdown(connection, SHUT_RD);
    begin_wait();
}

void begin_wait() {
    auto answer_end = WaitClock::now() + clock_now.answer;
    clock_now.binding = answer_end < clock_now.session_end ? Limit::ANSWER : Limit::SESSION;
    set_wait_deadline(std::min(answer_end, clock_now.session_end));
}

void begin_farewell() {
    clock_now.binding = Limit::NONE;
    set_wait_deadline(WaitClock::now() + FAREWELL);
}

Limit expired_limit() {
    if (clock_now.binding == Limit::NONE || WaitClock::now() < wait_deadline())
        return Limit::NONE;
    return clock_now.binding;
}

int limit_seconds(Limit limit, char* letter) {
    *letter = limit == Limit::SESSION ? 't' : 'i';
    return limit == Limit::SESSION ? clock_now.session_seconds
                                   : static_cast<int>(clock_now.answer.count());
}

double session_elapsed() {
    return std::chrono::duration<double>(WaitClock::now() - clock_now.started).count();
}

void request_session_stop() {
    stop_flag = 1;
    // Ends the wait for the client at once, while the way back to it stays open for a text.
    if (session_connection >= 0)
        shutdown(session_connection, SHUT_RD);
}

bool stop_requested() {
    return stop_flag != 0;
}
