// One whole session in-process, as the server runs it in two processes: the dialogue in the
// calling thread, the keeper in a thread of its own, on a channel between them.
#pragma once

#include "server/options.h"
#include "server/store/disk.h"

// Runs the session numbered number on connection (which it closes), storing through disk, and
// returns once both the dialogue and the keeper have ended.
void run_session_in_process(int connection, const ServerOptions& options, int number, Disk& disk);
