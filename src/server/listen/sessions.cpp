#include "server/listen/sessions.h"

#include "protocol/framing.h"
#include "server/listen/listener.h"
#include "server/listen/report_limiter.h"
#include "server/listen/session_program.h"
#include "server/listen/signals.h"
#include "server/report.h"
#include "server/store/keeper.h"
#include "server/store/new_identifiers.h"
#include "server/summary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// After a stop's grace, how long ended sessions may take to say their last words.
constexpr auto STOP_END = std::chrono::seconds(10);
// How long accepting rests when the system lacks descriptors or memory.
constexpr int ACCEPT_PAUSE_MS = 100;
// The most connections accepted at one wake-up: then ended sessions are reaped and overdue ones
// ended before more are taken, so that a flood never starves them.
constexpr int ACCEPT_BURST = 32;
// The interval over which the listener's events about one address make one line.
constexpr auto REPORT_INTERVAL = std::chrono::seconds(10);

// The kinds of event counted per address (see report_limiter.h).
constexpr const char* BUSY_EVENT = "rechazadas por servidor ocupado (-n)";
constexpr const char* ADDRESS_BUSY_EVENT = "rechazadas por sesiones sin identificar (-A)";
constexpr const char* UNSERVED_EVENT = "rechazadas sin proceso";
constexpr const char* OVERDUE_EVENT = "terminadas a la fuerza";

// The keeper's thread that serves one session's channel; it ends soon after the session's
// process, whose end closes the channel.
struct KeeperThread {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> signed_in{false}; // the session's password matched or was registered
};

// A session's process, as the listener knows it.
struct Child {
    SessionTag tag;
    std::string address; // the client's, without its port
    Clock::time_point started;
    std::unique_ptr<KeeperThread> keeper;
    bool killed = false; // ended as overdue: only its reaping is awaited
};

// Everything the listening process keeps: its sessions' processes, the keeper's threads of
// those that have ended, and how accepting goes.
struct Listening {
    int listener;
    int wake;
    std::shared_ptr<const ServerOptions> options; // replaced whole at a reload, never changed
    const SessionStart& start;
    std::map<pid_t, Child> children;
    std::list<std::unique_ptr<KeeperThread>> ending;
    int last_number = 0;
    std::string accept_failure; // the error accept keeps giving, empty while it works
    ReportLimiter events;       // the turn-aways and forced ends, per address
    int reloads = 0;            // the reload signals acted on
};

// Returns the text that tells a newcomer that the server is busy with its most sessions.
static std::string busy_text(const Listening& state) {
    return "\n\a\aEl servidor esta ocupado: atiende ya " + std::to_string(state.children.size()) +
           " sesiones, las que admite a la vez. Vuelva a intentarlo dentro de un minuto.\n";
}

// Returns the text that tells a newcomer that its address has as many sessions not yet signed
// in as the server admits from one address.
static std::string address_busy_text(const Listening& state) {
    return "\n\a\aEl servidor esta ocupado: atiende ya " +
           std::to_string(state.options->unsigned_per_address) +
           " sesiones sin identificar desde su direccion, las que admite a la vez. Vuelva a "
           "intentarlo dentro de un minuto.\n";
}

// The text that tells a newcomer that the server could not make its session's process (the
// system's processes or memory ran short): no session of its own was ever started.
constexpr const char* UNSERVED_TEXT = "\n\a\aEl servidor no puede abrir su sesion: no se puede "
                                      "atender ahora; intentelo en un minuto.\n";

// Tells the newcomer on connection why it is not served, with text, and closes it, without
// waiting.
static void turn_away(int connection, const std::string& text) {
    // A fresh connection's send buffer takes the text whole; the listener never waits on it.
    offer_text(connection, text);
    close(connection);
}

// Starts the keeper's thread that serves the session tag on channel, which it closes at the end.
static std::unique_ptr<KeeperThread> start_keeper(int channel, const Listening& state,
                                                  const SessionTag& tag) {
    auto keeper = std::make_unique<KeeperThread>();
    KeeperThread* self = keeper.get();
    // The session's settings for its whole life, whatever a reload does meanwhile.
    std::shared_ptr<const ServerOptions> options = state.options;
    Disk& disk = state.start.disk;
    Disk* accounts = state.start.accounts;
    keeper->thread = std::thread([self, channel, options, &disk, accounts, tag] {
        serve_session(channel, *options, disk, tag, keeper_new_identifiers(), &self->signed_in,
                      keeper_guesses(), accounts);
        close(channel);
        self->done = true;
    });
    return keeper;
}

// Serves connection in a new process of its own, and its channel in a thread of the keeper's,
// started first: a session never runs without its keeper. Returns 0, or -1 with errno set when
// either could not be made.
static int start_session(int connection, Listening* state, const SessionTag& tag) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    std::unique_ptr<KeeperThread> keeper;
    try {
        keeper = start_keeper(channel[0], *state, tag);
    } catch (const std::system_error& error) {
        close(channel[0]);
        close(channel[1]);
        errno = error.code().value();
        return -1;
    }
    sigset_t saved;
    block_signals(&saved);
    pid_t pid =
        spawn_session(state->start.program, state->start.null, connection, channel[1],
                      state->start.report_budget, state->start.run, tag.number, tag.peer, saved);
    int failure = errno;
    restore_signals(saved);
    // Without the session's end, the keeper's thread sees the channel close when the session's
    // process ends, or at once when none could be made.
    close(channel[1]);
    if (pid < 0) {
        state->ending.push_back(std::move(keeper));
        errno = failure;
        return -1;
    }
    state->children[pid] = Child{tag, address_of(tag.peer), Clock::now(), std::move(keeper)};
    return 0;
}

// Collects the sessions' processes that have ended, and reports those that did not end as a
// session ends (a crash: the session could not say so). Only the sessions' own: the keeper's
// threads wait for the checks they start.
static void reap_children(Listening* state) {
    for (auto child = state->children.begin(); child != state->children.end();) {
        int raw = 0;
        if (waitpid(child->first, &raw, WNOHANG) <= 0) {
            ++child;
            continue;
        }
        double seconds =
            std::chrono::duration<double>(Clock::now() - child->second.started).count();
        if (WIFSIGNALED(raw))
            report_event(child->second.tag,
                         "fin de la sesion: su proceso termino por la senal %d (%s), tras %.1f s",
                         WTERMSIG(raw), strsignal(WTERMSIG(raw)), seconds);
        else if (WIFEXITED(raw) && WEXITSTATUS(raw) != 0)
            report_event(child->second.tag,
                         "fin de la sesion: su proceso termino con el estado %d, tras %.1f s",
                         WEXITSTATUS(raw), seconds);
        if (child->second.keeper)
            state->ending.push_back(std::move(child->second.keeper));
        child = state->children.erase(child);
    }
    // The keeper's threads of ended sessions that have finished their last request.
    for (auto keeper = state->ending.begin(); keeper != state->ending.end();) {
        if ((*keeper)->done) {
            (*keeper)->thread.join();
            keeper = state->ending.erase(keeper);
        } else {
            ++keeper;
        }
    }
}

// Returns how many running sessions from address have not signed in.
static int unsigned_from(const Listening& state, const std::string& address) {
    int count = 0;
    for (const auto& entry : state.children)
        if (entry.second.address == address && !entry.second.keeper->signed_in)
            ++count;
    return count;
}

// Takes one accepted connection: a session of its own, or the busy text, when the server runs
// its most sessions or the client's address its most not yet signed in. Turn-aways are reported
// one line per address and interval.
static void take_connection(int connection, const std::string& peer, Listening* state) {
    SessionTag tag{++state->last_number, peer, ""};
    std::string address = address_of(tag.peer);
    int most = state->options->max_sessions;
    int most_unsigned = state->options->unsigned_per_address;
    if (static_cast<int>(state->children.size()) >= most) {
        if (state->events.admit(address, BUSY_EVENT, Clock::now()))
            report_event(tag, "rechazada: servidor ocupado (%zu sesiones en curso, -n %d)",
                         state->children.size(), most);
        turn_away(connection, busy_text(*state));
        return;
    }
    if (unsigned_from(*state, address) >= most_unsigned) {
        if (state->events.admit(address, ADDRESS_BUSY_EVENT, Clock::now()))
            report_event(tag, "rechazada: %d sesiones sin identificar desde %s (-A %d)",
                         most_unsigned, address.c_str(), most_unsigned);
        turn_away(connection, address_busy_text(*state));
        return;
    }
    if (start_session(connection, state, tag) < 0) {
        if (state->events.admit(address, UNSERVED_EVENT, Clock::now()))
            report_event(tag, "rechazada: no se pudo crear su proceso: %s", strerror(errno));
        turn_away(connection, UNSERVED_TEXT);
        return;
    }
    close(connection);
}

// Accepts what waits on the listener, at most ACCEPT_BURST connections, each after reaping the
// sessions that have ended, so that the caps count live sessions only. Returns the milliseconds
// to rest before accepting again (0: go on at once), or -1 when the listening socket is unusable.
static int accept_waiting(Listening* state) {
    for (int accepted = 0; accepted < ACCEPT_BURST;) {
        int connection = -1;
        std::string peer, error;
        Accepted got = accept_connection(state->listener, &connection, &peer, &error);
        if (got == Accepted::CONNECTION) {
            if (!state->accept_failure.empty())
                report_server("se aceptan conexiones de nuevo");
            state->accept_failure.clear();
            reap_children(state);
            take_connection(connection, peer, state);
            ++accepted;
            continue;
        }
        if (got == Accepted::NONE)
            return 0;
        // Each kind of failure is reported once, not at every retry.
        if (error != state->accept_failure)
            report_server("no se puede aceptar una conexion: %s%s", error.c_str(),
                          got == Accepted::BROKEN ? "" : "; se reintenta");
        state->accept_failure = error;
        if (got == Accepted::BROKEN)
            return -1;
        if (got == Accepted::PAUSE)
            return ACCEPT_PAUSE_MS;
    }
    return 0;
}

// Returns the moment from which the session of child is overdue: past its limit (-t, or -a
// while it has not signed in) by the stop's grace, when its own clock could not end it.
static Clock::time_point overdue_from(const Listening& state, const Child& child) {
    const ServerOptions& options = *state.options;
    auto limit = options.session_limit;
    if (!child.keeper->signed_in)
        limit = std::min(limit, options.signin_limit);
    return child.started + limit + options.stop_grace;
}

// Kills the sessions that are overdue.
static void end_overdue(Listening* state) {
    auto now = Clock::now();
    for (auto& [pid, child] : state->children)
        if (!child.killed && now > overdue_from(*state, child)) {
            if (state->events.admit(child.address, OVERDUE_EVENT, now))
                report_event(child.tag, "la sesion sigue tras su limite; se termina a la fuerza");
            kill(pid, SIGKILL);
            child.killed = true;
        }
}

// Returns the milliseconds until the first running session not yet ended becomes overdue, or the
// first interval of the report's counted events ends, rounded up so that it is past then (-1
// while there is neither).
static int next_deadline_ms(const Listening& state) {
    auto nearest = state.events.next_end();
    for (const auto& entry : state.children)
        if (!entry.second.killed)
            nearest = std::min(nearest, overdue_from(state, entry.second));
    if (nearest == Clock::time_point::max())
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for wake or, when listen is set, the listener, for at most timeout_ms (-1: no limit).
static void wait_events(const Listening& state, bool listen, int timeout_ms) {
    struct pollfd entries[2] = {{state.wake, POLLIN, 0}, {state.listener, POLLIN, 0}};
    poll(entries, listen ? 2 : 1, timeout_ms);
    drain_wake(state.wake);
}

// Waits until every session has ended, a further stop signal arrives (when signals is given,
// the count to compare with) or the time comes. Returns true when none is left.
static bool wait_children(Listening* state, Clock::time_point until, int signals) {
    for (;;) {
        reap_children(state);
        if (state->children.empty())
            return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || (signals > 0 && stop_signals_received() > signals))
            return false;
        wait_events(*state, false, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
}

// Sends signal to every session's process.
static void signal_children(const Listening& state, int signal) {
    for (const auto& entry : state.children)
        kill(entry.first, signal);
}

// Stops: lets the running sessions finish within the grace (a second stop signal cuts it
// short), then ends those left, which store nothing they had not completed.
static void stop_sessions(Listening* state) {
    // Counted before the report: a second signal that follows the report at once still counts.
    int stops = stop_signals_received();
    report_server("deteniendo: no se aceptan mas conexiones; %zu sesion(es) en curso, se "
                  "esperan como mucho %s s",
                  state->children.size(), seconds_text(state->options->stop_grace).c_str());
    auto grace_end = Clock::now() + state->options->stop_grace;
    if (!wait_children(state, grace_end, stops)) {
        report_server("se terminan %zu sesion(es) sin completar", state->children.size());
        signal_children(*state, SIGTERM);
        if (!wait_children(state, Clock::now() + STOP_END, 0)) {
            signal_children(*state, SIGKILL);
            while (!state->children.empty() && !wait_children(state, Clock::now() + STOP_END, 0)) {
            }
        }
    }
    // The keeper finishes what the last sessions asked of it: their channels have closed.
    for (auto& keeper : state->ending)
        keeper->thread.join();
    state->ending.clear();
    state->events.report_ended(Clock::time_point::max());
    report_server("detenido");
}

// Reads again the files that the settings name, once for the reload signals that have arrived,
// and puts the new settings in force; when one cannot be read, the old stay whole.
static void reload_when_asked(Listening* state) {
    int asked = reload_signals_received();
    if (asked == state->reloads)
        return;
    state->reloads = asked;
    auto fresh = std::make_shared<ServerOptions>(*state->options);
    std::string error;
    if (load_course_files(fresh.get(), &error) < 0) {
        report_server("recarga rechazada: %s; sigue en vigor la configuracion anterior",
                      error.c_str());
        return;
    }
    state->options = std::move(fresh);
    report_server("recarga: %s", files_summary(*state->options).c_str());
    for (const std::string& warning : settings_warnings(*state->options, time(nullptr)))
        report_server("%s", warning.c_str());
}

int serve_sessions(int listener, int wake, std::shared_ptr<const ServerOptions> options,
                   const SessionStart& start) {
    Listening state{
        listener, wake, std::move(options), start, {}, {}, 0, "", ReportLimiter(REPORT_INTERVAL),
        0};
    int rest_ms = 0;
    while (stop_signals_received() == 0) {
        int timeout = next_deadline_ms(state);
        if (rest_ms > 0)
            timeout = timeout < 0 ? rest_ms : std::min(timeout, rest_ms);
        wait_events(state, rest_ms == 0, timeout);
        reap_children(&state);
        end_overdue(&state);
        state.events.report_ended(Clock::now());
        if (stop_signals_received() != 0)
            break;
        reload_when_asked(&state);
        rest_ms = accept_waiting(&state);
        if (rest_ms < 0) {
            close(listener);
            stop_sessions(&state);
            return 1;
        }
    }
    close(listener);
    stop_sessions(&state);
    return 0;
}
