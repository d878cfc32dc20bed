// One run of the course's check in its sandbox (sandbox.h) and its control group (check_group.h),
// watched from outside: its output read through a pipe, its wall time kept and its group's
// memory and processes' limits seen by killing the sandbox, whose whole process tree ends with
// it; its verdict from how it ended.
#pragma once

#include "server/check/check_group.h"
#include "server/check/sandbox.h"
#include "server/check/verdict.h"

#include <chrono>
#include <string>

// Runs check under limits for subject, in a control group of its own under groups (none for
// NONE), over the staged folder that the descriptor staged opens, for at most limits.wall, and
// no longer than the other end of watched (a session's channel, or -1 for none) stays open.
// Returns how it ended.
CheckRun run_check(const std::vector<std::string>& check, const CheckLimits& limits,
                   const CheckGroups& groups, const CheckSubject& subject, int staged,
                   int watched = -1);
