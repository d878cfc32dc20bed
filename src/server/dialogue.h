// The submission dialogue that the server leads on one connection.
#pragma once

#include "server/options.h"

// Runs one whole submission on connection, the session numbered session: welcome, identifier,
// new or known password, one upload for each requested file, a comment, the offer of a receipt
// and the close. Reports on standard error what arrives (never a password) and closes the
// connection, however the session ends. This is the one entry into a session: the listener
// calls it for each accepted connection, and tests and the fuzzer call it in-process on one end
// of a connected socket pair.
void run_submission(int connection, const ServerOptions& options, int session);
