// The server's report: one line per event on standard error, each written whole in one call so
// that the lines of sessions running at once never mix. A line starts with the time (ISO 8601,
// local time with its offset), then says whom it is about:
//   2026-12-18T17:02:11.482+01:00 sesion 12 192.0.2.7:50412 A20417: password correcto
//   2026-12-18T17:00:00.003+01:00 servidor: escuchando en 127.0.0.1:7000; entregas en entregas
// It never holds a password or the content of a file; text from the wire is shown safely.
#pragma once

#include <cstddef>
#include <string>

// Whom a session's lines are about.
struct SessionTag {
    int number = 0;         // counted from 1 in the order of acceptance
    std::string peer;       // the client's address and port
    std::string identifier; // empty until an identifier has been accepted
};

// Writes one line about the session.
__attribute__((format(printf, 2, 3))) void report_event(const SessionTag& tag, const char* format,
                                                        ...);

// Writes one line about the server itself.
__attribute__((format(printf, 1, 2))) void report_server(const char* format, ...);

// Returns the length bytes of text with every control character, and the backslash, written as
// \xNN, so that text from the wire cannot play with a terminal or forge a report line; other
// bytes (the letters of UTF-8 text among them) stay as they are.
std::string printable(const char* text, size_t length);

// Returns "address:port" of the connection's peer, or "local" when it has no IP address (a
// socket pair).
std::string peer_name(int connection);
