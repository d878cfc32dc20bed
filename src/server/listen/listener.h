// The server's listening socket, and accepting from it with the retries the platform asks for.
#pragma once

#include "server/options.h"

#include <string>

// Listens on the options' address and port (0: any free port). Returns the listening socket
// (non-blocking) with the port actually bound in bound_port, or -1 after reporting the failure.
int open_listener(const ServerOptions& options, int* bound_port);

// What one attempt to accept found.
enum class Accepted {
    CONNECTION, // a connection, in connection
    NONE,       // nothing waiting now
    RETRY,      // a passing error: try again at once
    PAUSE,      // the system lacks descriptors or memory: try again after a short pause
    BROKEN,     // the listening socket itself is unusable
};

// Returns how to go on after accept failed with error (an errno value): NONE for nothing
// waiting; RETRY for an interruption and for the errors of the connection being accepted that
// Linux passes on (accept(2) asks for them to be treated as EAGAIN); PAUSE for a lack of
// descriptors or memory; BROKEN for every other error, which says that the listening socket is
// unusable.
Accepted classify_accept_error(int error);

// Accepts one waiting connection into connection, with its peer's "address:port" in peer, as
// accept saw it: a connection reset since has no peer to ask for. Returns what it found; an
// error's text goes to error.
Accepted accept_connection(int listener, int* connection, std::string* peer, std::string* error);
