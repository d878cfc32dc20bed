// The server's report: one line per event on standard error, each written whole in one call so
// that the lines of sessions running at once never mix. A line starts with the time (ISO 8601,
// local time with its offset), then says whom it is about:
//   2026-12-18T17:02:11.482+01:00 sesion 12 192.0.2.7:50412 A20417: password correcto
//   2026-12-18T17:00:00.003+01:00 servidor: escuchando en 127.0.0.1:7000; entregas en entregas
// It never holds a password or the content of a file; text from the wire is shown only as
// printable_echo makes it (printable.h).
#pragma once

#include <string>
#include <sys/socket.h>

// Whom a session's lines are about.
struct SessionTag {
    int number = 0;         // counted from 1 in the order of acceptance
    std::string peer;       // the client's address and port
    std::string identifier; // empty until an identifier has been accepted
    // Its password matched or was registered: its lines no longer count in its address's
    // allowance (report_budget.h).
    bool signed_in = false;
};

// Names this run of the server in every session's line, so that a session's name is one across
// restarts: the keeper's start time in UTC to the millisecond, such as 20270103T134512.345Z.
// Returns the name that the keeper starts with (and gives each session's program).
std::string start_report_run();
// Takes run, the keeper's name of its run, in a session's program. Returns 0, or -1 when run is
// not such a name (and nothing is taken).
int take_report_run(const char* run);

// Writes one line about the session, named by the run and its number.
__attribute__((format(printf, 2, 3))) void report_event(const SessionTag& tag, const char* format,
                                                        ...);

// Writes one line about the server itself.
__attribute__((format(printf, 1, 2))) void report_server(const char* format, ...);

// Returns "address:port" of the connection's peer, or "local" when it has no IP address (a
// socket pair).
std::string peer_name(int connection);

// Returns the address of peer ("address:port", as the report names a client) without its port.
std::string address_of(const std::string& peer);

// Returns "address:port" of address, or "local" when it is not an IPv4 one.
std::string address_name(const struct sockaddr_storage& address);
