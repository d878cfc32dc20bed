// The TLS handshake that starts an encrypted session, in the session's own process.
#pragma once

#include "server/conversation/limits.h"
#include "server/report.h"

#include <openssl/ssl.h>

// Makes connection encrypted with context before the dialogue: the client must start its
// handshake within a few seconds and end it within the first wait's limits (waits, as
// start_session_clock began them). A client that sends nothing is told in clear, in one OP_DATA
// text, that this server takes only the course's encrypted client; a failed handshake is
// reported. Returns 0 with every later read and send on connection encrypted, or -1 when the
// session is over (the connection closed).
int start_encryption(SessionWaits* waits, SSL_CTX* context, const SessionTag& tag);
