#include "server/listen/signals.h"

#include "server/conversation/limits.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_count = 0;
static volatile sig_atomic_t reload_count = 0;

// Wakes the listening process's wait, keeping errno as the interrupted code left it.
static void wake_up() {
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

static void on_stop(int) {
    stop_count = stop_count + 1;
    wake_up();
}

static void on_reload(int) {
    reload_count = reload_count + 1;
    wake_up();
}

static void on_child(int) {
    wake_up();
}

static void on_session_stop(int) {
    request_session_stop();
}

// Installs handler for signal, without restarting interrupted calls.
static int catch_signal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr);
}

// The signals whose handlers differ between the two kinds of process.
static sigset_t server_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGHUP);
    return set;
}

int install_server_signals() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    signal(SIGPIPE, SIG_IGN);
    if (catch_signal(SIGTERM, on_stop) != 0 || catch_signal(SIGINT, on_stop) != 0 ||
        catch_signal(SIGCHLD, on_child) != 0 || catch_signal(SIGHUP, on_reload) != 0)
        return -1;
    // Whoever started the server may have left these blocked; the server needs them.
    sigset_t set = server_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return wake_pipe[0];
}

void drain_wake(int wake) {
    char bytes[64];
    while (read(wake, bytes, sizeof bytes) > 0) {
    }
}

int stop_signals_received() {
    return stop_count;
}

int reload_signals_received() {
    return reload_count;
}

void block_signals(sigset_t* saved) {
    sigset_t set = server_signals();
    sigprocmask(SIG_BLOCK, &set, saved);
}

void restore_signals(const sigset_t& saved) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void enter_session_signals(int wake, const sigset_t& saved, pid_t listener) {
    close(wake);
    close(wake_pipe[1]);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    // The stop's pipe exists before the handler that writes to it.
    prepare_session_stop();
    catch_signal(SIGTERM, on_session_stop);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The listener may have gone before the request was made.
    if (getppid() != listener)
        raise(SIGTERM);
    restore_signals(saved);
}
