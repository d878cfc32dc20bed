#include "server/listen/sessions.h"

#include "protocol/framing.h"
#include "server/conversation/dialogue.h"
#include "server/listen/listener.h"
#include "server/listen/signals.h"
#include "server/report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// After a stop's grace, how long ended sessions may take to say their last words.
constexpr auto STOP_END = std::chrono::seconds(10);
// How long accepting rests when the system lacks descriptors or memory.
constexpr int ACCEPT_PAUSE_MS = 100;

// A session's process, as the listener knows it.
struct Child {
    SessionTag tag;
    Clock::time_point started;
    bool killed = false; // ended as overdue: only its reaping is awaited
};

// Everything the listening process keeps: its sessions' processes and how accepting goes.
struct Listening {
    int listener;
    int wake;
    const ServerOptions& options;
    Disk& disk;
    std::map<pid_t, Child> children;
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

// Serves connection in a new process of its own. Returns 0, or -1 when none could be made.
static int start_session(int connection, Listening* state, const SessionTag& tag) {
    sigset_t saved;
    block_signals(&saved);
    pid_t listener = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(state->listener);
        enter_session_signals(state->wake, saved, listener);
        run_submission(connection, state->options, tag.number, state->disk);
        _exit(0);
    }
    int failure = errno;
    restore_signals(saved);
    if (pid < 0) {
        errno = failure;
        return -1;
    }
    state->children[pid] = {tag, Clock::now(), false};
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
        state->children.erase(child);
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
    report_server("detenido");
}

int serve_sessions(int listener, int wake, const ServerOptions& options, Disk& disk) {
    Listening state{listener, wake, options, disk, {}, 0, ""};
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
