// ondrevia-session: one student's session, in a process of its own that the listening process
// starts afresh for each accepted connection, with the connection as descriptor 3, its channel
// to the keeper as descriptor 4 and the report's budget of lines as 5; its arguments are the
// session's number and the client's address and port, as the listener accepted them. It takes
// its settings from the channel, gives up every right it does not need, and leads the dialogue.
// Every exit of the process is here.
#include "server/channel.h"
#include "server/conversation/confinement.h"
#include "server/conversation/dialogue.h"
#include "server/conversation/limits.h"
#include "server/conversation/transport.h"
#include "server/options.h"
#include "server/report.h"
#include "server/report_budget.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <string>
#include <vector>

// Where the listening process puts the session's connection, its channel and the report's
// budget.
constexpr int CONNECTION = 3;
constexpr int CHANNEL = 4;
constexpr int REPORT_BUDGET = 5;

// Ends the session's waits at the server's stop (SIGTERM).
static void on_stop(int) {
    request_session_stop();
}

// Installs the session's dispositions: SIGTERM ends its waits through the stop's pipe, SIGINT
// is ignored (a Ctrl-C at the server's terminal stops the server, which lets sessions finish),
// and SIGPIPE too. Returns 0, or -1.
static int install_session_signals() {
    if (prepare_session_stop() < 0)
        return -1;
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return sigaction(SIGTERM, &action, nullptr);
}

// Returns the session's number from text, or 0 when it holds none.
static int session_number(const char* text) {
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    return end != text && *end == '\0' && number > 0 && number <= INT32_MAX
               ? static_cast<int>(number)
               : 0;
}

// Reads the session's settings from the keeper's first message on the channel. Returns 0, or -1
// when none came or it is malformed.
static int receive_settings(ServerOptions* options, std::vector<std::string>* names) {
    ChannelMessage settings;
    return receive_message(CHANNEL, &settings) == 1 && read_settings(&settings, options, names) == 0
               ? 0
               : -1;
}

int main(int argc, char** argv) {
    int number = argc == 4 ? session_number(argv[1]) : 0;
    if (number == 0 || take_report_run(argv[3]) < 0) {
        report_server("ondrevia-session lo arranca el servidor, no se usa a mano");
        return 2;
    }
    // A connection reset since its acceptance has no peer left to ask for.
    SessionTag tag{number, argv[2], ""};
    // Taken first, so that its descriptor is closed before any other is made.
    if (join_report_budget(REPORT_BUDGET) < 0) {
        report_event(tag, "la sesion no recibio el limite del informe");
        return 1;
    }
    if (install_session_signals() < 0) {
        report_event(tag, "no se pueden preparar las senales de la sesion");
        return 1;
    }
    ServerOptions options;
    std::vector<std::string> names;
    if (receive_settings(&options, &names) < 0) {
        report_event(tag, "la sesion no recibio su configuracion");
        return 1;
    }
    // A TLS context is made before the files are closed.
    if (prepare_transport(&options, CHANNEL, tag) < 0)
        return 1;
    // The local time zone is read now, while the system's files can still be read.
    tzset();
    std::string why;
    if (confine_session(SessionConfinement{options.file_max}, &why) < 0) {
        report_event(tag, "%s; la sesion no se atiende", why.c_str());
        return 1;
    }
    // What start-up freed (the settings' buffer, the filter's making) goes back to the system:
    // a session may wait idle for its whole time limit, and each page it keeps is its own.
    malloc_trim(0);
    // The session's limits count from here, a handshake's time among them; a handshake reads the
    // client's first bytes, so it runs confined.
    SessionWaits waits = start_session_clock(options, CONNECTION);
    if (start_transport(&waits, tag) < 0)
        return 0;
    run_submission(waits, options, tag, CHANNEL, descriptor_writer());
    return 0;
}
