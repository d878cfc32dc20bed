// The submission dialogue that the server leads on one connection.
#pragma once

#include "server/conversation/limits.h"
#include "server/options.h"
#include "server/report.h"
#include "server/store/disk.h"

// Runs one whole submission on the connection of waits, whose clock (start_session_clock) the
// session's time limits count from: welcome, identifier, new or known password, one upload for
// each requested file, a comment, the offer of a receipt and, only when all of that arrived, the
// close command; every other ending explains itself in
// Spanish and closes the connection without it. Each wait for the client is bounded by the
// options' time limits. Reports each event on standard error (never a password) and closes the
// connection, however the session ends.
// This is the one entry into a session: the session's program calls it, confined, for each
// accepted connection, and tests and the fuzzer call it in-process on one end of a connected
// socket pair. Everything it stores goes through the keeper on channel (see keeper_link.h),
// which hands it the files to write with writer.
// Its report lines are about tag (its number and the client's address).
void run_submission(const SessionWaits& waits, const ServerOptions& options, const SessionTag& tag,
                    int channel, FileWriter& writer);
