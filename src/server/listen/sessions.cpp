#include "server/listen/sessions.h"

#include "protocol/framing.h"
#include "server/listen/listener.h"
#include "server/listen/session_program.h"
#include "server/listen/signals.h"
#include "server/report.h"
#include "server/store/keeper.h"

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

// The keeper's thread that serves one session's channel; it ends soon after the session's
// process, whose end closes the channel.
struct KeeperThread {
    std::thread thread;
    std::atomic<bool> done{false};
};

// A session's process, as the listener knows it.
struct Child {
    SessionTag tag;
    Clock::time_point started;
    std::unique_ptr<KeeperThread> keeper;
    bool killed = false; // ended as overdue: only its reaping is awaited
};

// Everything the listening process keeps: its sessions' processes, the keeper's threads of
// those that have ended, and how accepting goes.
struct Listening {
    int listener;
    int wake;
    const ServerOptions& options;
    const SessionStart& start;
    std::map<pid_t, Child> children;
    std::list<std::unique_ptr<KeeperThread>> ending;
    int last_number = 0;
    std::string accept_failure; // the error accept keeps giving, empty while it works
};

// Returns the text that tells a newcomer that the server is busy with its most sessions.
static std::string busy_text(const Listening& state) {
    return "\n\a\aEl servidor esta ocupado: atiende ya " + std::to_string(state.children.size()) +
           " sesiones, las que admite a la vez. Vuelva a intentarlo dentro de un minuto.\n";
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
    const ServerOptions& options = state.options;
    Disk& disk = state.start.disk;
    Disk* accounts = state.start.accounts;
    keeper->thread = std::thread([self, channel, &options, &disk, accounts, tag] {
        serve_session(channel, options, disk, tag, keeper_new_identifiers(), keeper_guesses(),
                      accounts);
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
    pid_t pid = spawn_session(state->start.program, state->start.null, connection, channel[1],
                              tag.number, saved);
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
    state->children[pid] = Child{tag, Clock::now(), std::move(keeper)};
    return 0;
}

// Takes one accepted connection: a session of its own, or the busy text.
static void take_connection(int connection, Listening* state) {
    SessionTag tag{++state->last_number, peer_name(connection), ""};
    int most = state->options.max_sessions;
    if (static_cast<int>(state->children.size()) >= most) {
        report_event(tag, "rechazada: servidor ocupado (%zu sesiones en curso, -n %d)",
                     state->children.size(), most);
        turn_away(connection, busy_text(*state));
        return;
    }
    if (start_session(connection, state, tag) < 0) {
        report_event(tag, "rechazada: no se pudo crear su proceso: %s", strerror(errno));
        turn_away(connection, UNSERVED_TEXT);
        return;
    }
    close(connection);
}

// Accepts what waits on the listener. Returns the milliseconds to rest before accepting again
// (0: go on at once), or -1 when the listening socket is unusable.
static int accept_waiting(Listening* state) {
    for (;;) {
        int connection = -1;
        std::string error;
        Accepted got = accept_connection(state->listener, &connection, &error);
        if (got == Accepted::CONNECTION) {
            if (!state->accept_failure.empty())
                report_server("se aceptan conexiones de nuevo");
            state->accept_failure.clear();
            take_connection(connection, state);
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
}

// Collects the sessions' processes that have ended, and reports those that did not end as a
// session ends (a crash: the session could not say so).
static void reap_children(Listening* state) {
    int raw = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &raw, WNOHANG)) > 0) {
        auto child = state->children.find(pid);
        if (child == state->children.end())
            continue;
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
        state->children.erase(child);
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

// Returns the moment from which a session started at started is overdue: past its limit by the
// stop's grace, when its own clock could not end it.
static Clock::time_point overdue_from(const Listening& state, Clock::time_point started) {
    return started + state.options.session_limit + state.options.stop_grace;
}

// Kills the sessions that are overdue.
static void end_overdue(Listening* state) {
    auto now = Clock::now();
    for (auto& [pid, child] : state->children)
        if (!child.killed && now > overdue_from(*state, child.started)) {
            report_event(child.tag, "la sesion sigue tras su limite; se termina a la fuerza");
            kill(pid, SIGKILL);
            child.killed = true;
        }
}

// Returns the milliseconds until the first running session not yet ended becomes overdue,
// rounded up so that it is overdue then (-1 while there is none).
static int next_overdue_ms(const Listening& state) {
    auto nearest = Clock::time_point::max();
    for (const auto& entry : state.children)
        if (!entry.second.killed)
            nearest = std::min(nearest, overdue_from(state, entry.second.started));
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
                  state->children.size(), seconds_text(state->options.stop_grace).c_str());
    auto grace_end = Clock::now() + state->options.stop_grace;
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
    report_server("detenido");
}

int serve_sessions(int listener, int wake, const ServerOptions& options,
                   const SessionStart& start) {
    Listening state{listener, wake, options, start, {}, {}, 0, ""};
    int rest_ms = 0;
    while (stop_signals_received() == 0) {
        int timeout = next_overdue_ms(state);
        if (rest_ms > 0)
            timeout = timeout < 0 ? rest_ms : std::min(timeout, rest_ms);
        wait_events(state, rest_ms == 0, timeout);
        reap_children(&state);
        end_overdue(&state);
        if (stop_signals_received() != 0)
            break;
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
