// Where the course's check runs: bubblewrap (Debian's bubblewrap) makes it fresh mount, PID,
// IPC, UTS, cgroup, user and network namespaces, with the system's read-only folders, the
// staged files read-only, an empty /tmp of bounded size and nothing else; prlimit (util-linux)
// sets each process's limits inside (memory and processes for the whole check are its control
// group's, check_group.h); a system-call filter from libseccomp keeps it from the kernel's
// administration.
#pragma once

#include "server/options.h"

#include <string>
#include <vector>

// The sandbox's own program.
constexpr const char* SANDBOX_PROGRAM = "/usr/bin/bwrap";
// Where the staged files are seen inside the sandbox: the check's working folder.
constexpr const char* CHECK_FOLDER = "/entrega";
// The user and group the check runs as, inside its namespace; and outside it when the server
// runs as root, for root's processes have no limit on their number.
constexpr unsigned CHECK_USER = 65534;
// The descriptors the sandbox finds the staged folder, the filter and the check's program on:
// the sandbox may run as a user who could not reach them by their paths.
constexpr int CHECK_STAGED_DESCRIPTOR = 3;
constexpr int CHECK_FILTER_DESCRIPTOR = 4;
constexpr int CHECK_PROGRAM_DESCRIPTOR = 5;
// The first descriptor above those.
constexpr int CHECK_FREE_DESCRIPTOR = 6;

// What one run of the check is about.
struct CheckSubject {
    std::string identifier;
    std::string assignment; // the storage folder's own name
};

// Returns the sandbox's command line that runs check (the program, absolute, and its
// arguments) under limits for subject, the staged folder, the filter and the program on their
// descriptors. Grouped, in a control group that bounds the whole check's memory and processes,
// each process's own limits of those are a backstop above the group's.
std::vector<std::string> sandbox_arguments(const std::vector<std::string>& check,
                                           const CheckLimits& limits, const CheckSubject& subject,
                                           bool grouped);

// Returns a descriptor (at CHECK_FREE_DESCRIPTOR or above, closed on exec) that holds the
// check's system-call filter as a compiled program, read from its start; or -1 with errno set.
int check_filter();
