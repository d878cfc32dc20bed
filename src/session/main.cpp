// ondrevia: hands in course work to a submission server. Every exit of the process is here.
#include "session/command_line.h"
#include "session/connection.h"
#include "session/session.h"
#include "session/transport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

constexpr int STANDARD_DESCRIPTORS = 3;

// Opens /dev/null onto each of standard input, output and error that the process was started
// without, so that no descriptor opened later (the connection) takes the place of one.
// Returns 0, or -1 when /dev/null cannot be opened.
static int fill_closed_standard_descriptors() {
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open, so the new descriptor is fd itself.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (fill_closed_standard_descriptors() < 0)
        return 1;
    // A write to standard output on a pipe whose reader has gone must fail with EPIPE (the flush
    // reports it and the session ends with status 1), not end the process by the signal.
    signal(SIGPIPE, SIG_IGN);
    ServerChoice choice;
    if (choose_server(argc, argv, &choice) < 0) {
        if (choice.version_shown)
            show_certificate();
        return choice.exit_status;
    }
    int connection = connect_to_server(choice.port, choice.host_entry);
    if (connection < 0 || secure_connection(connection, choice.server_name.c_str()) < 0)
        return 1;
    return run_session(connection);
}
