// How a session's connection is carried: each of the session's two programs is built with one
// of the two ways (plain_transport.cpp, tls_transport.cpp), so that a server without TLS runs
// sessions that hold no OpenSSL, whose relocated pages every session would otherwise pay for.
#pragma once

#include "server/conversation/limits.h"
#include "server/options.h"
#include "server/report.h"

// Readies the connection's transport from options before the session is confined, with the
// keeper on channel to sign an encrypted one's handshake. Returns 0, or -1 after a report when
// the session cannot be served.
int prepare_transport(ServerOptions* options, int channel, const SessionTag& tag);

// Starts the transport on the session's connection, confined, within its first wait of waits,
// whose clock goes on into the dialogue. Returns 0 when the dialogue may begin, or -1 when the
// session is over.
int start_transport(SessionWaits* waits, const SessionTag& tag);
