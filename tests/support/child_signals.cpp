#include "support/child_signals.h"

#include <csignal>

void restore_default_signals() {
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    // SIGKILL and SIGSTOP (and the few the C library reserves) refuse; that is fine.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        sigaction(signal_number, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
