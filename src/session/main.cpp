// ondrevia: hands in course work to a submission server. Every exit of the process is here.
#include "session/command_line.h"
#include "session/connection.h"
#include "session/session.h"

#include <csignal>

int main(int argc, char** argv) {
    // A write to standard output on a pipe whose reader has gone must fail with EPIPE (the flush
    // reports it and the session ends with status 1), not end the process by the signal.
    signal(SIGPIPE, SIG_IGN);
    ServerChoice choice;
    if (choose_server(argc, argv, &choice) < 0)
        return choice.exit_status;
    int connection = connect_to_server(choice.port, choice.host_entry);
    if (connection < 0)
        return 1;
    return run_session(connection);
}
