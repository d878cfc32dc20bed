// What the server makes sure of at start-up before it takes -x: that the check's program is
// there, where the checks' control groups are made, and that the machine can make the check's
// sandbox.
#pragma once

#include "server/options.h"

#include <string>

// Makes the check's program of options an absolute path, chooses where the checks' control
// groups are made (server_check_groups) and says how in groups_line, and runs a trivial command
// in the sandbox with the check's limits, over the storage folder: the sandbox reaches what it
// binds by its path, as the check's user. Returns 0, or -1 with refusal set to why checks
// cannot run.
int prepare_check(ServerOptions* options, std::string* refusal, std::string* groups_line);
