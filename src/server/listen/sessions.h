// The sessions served at once: one process for each accepted connection, up to -n of them.
// A session's process shares nothing with the others but the storage, so that its crash, hang
// or hostile input never stops or slows another session or the listener.
#pragma once

#include "server/options.h"
#include "server/store/disk.h"

// Accepts connections on listener and serves each in a process of its own, storing on disk,
// until a stop signal arrives on wake (see signals.h); then stops accepting, lets the running
// sessions finish within the stop's grace (-g) and ends those that have not. Returns the exit
// status: 0 after a stop, 1 when the listening socket became unusable.
int serve_sessions(int listener, int wake, const ServerOptions& options, Disk& disk);
