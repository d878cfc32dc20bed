// The processes beneath one, as /proc shows them: what a test looks at to know that nothing it
// started is left running.
#pragma once

#include <sys/types.h>
#include <vector>

// Returns the processes beneath pid, read from /proc.
std::vector<pid_t> descendants(pid_t pid);

// Returns true while the process pid exists and has not ended (a zombie has ended).
bool process_running(pid_t pid);
