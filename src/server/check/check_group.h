// The checks' control groups: each run of the check in a group of its own, made by the keeper,
// which bounds the memory of the whole check (without swap) and the number of its processes,
// counts the times the kernel stopped it at either, and ends all of it at once. On the unified
// hierarchy (cgroup v2) the groups are made beside the server's own, in its group; on separate
// ones (cgroup v1), under the server's place in the memory and the pids hierarchies.
#pragma once

#include "server/options.h"

#include <string>

// Which of the kernel's hierarchies the checks' groups are made in.
enum class GroupHierarchy {
    NONE,     // none: the check's memory and processes are bounded per process alone
    UNIFIED,  // cgroup v2, memory and pids in one group
    SEPARATE, // cgroup v1, a group in the memory hierarchy and one in the pids hierarchy
};

// Where the checks' groups are made, chosen at start-up.
struct CheckGroups {
    GroupHierarchy hierarchy = GroupHierarchy::NONE;
    int memory_parent = -1; // the folder the groups are made in (UNIFIED: the only one)
    int pids_parent = -1;   // SEPARATE: the pids hierarchy's folder
    std::string where;      // the parents' paths; NONE: why there are none
};

// The limit of a group that a run went past.
enum class GroupLimit { NONE, MEMORY, PROCESSES };

// One run's group, its folders and the files the run writes and reads, closed when it ends.
struct CheckGroup {
    const CheckGroups* groups = nullptr; // null: the run has no group
    std::string name;
    int memory = -1;        // the group's folder (UNIFIED: the only one)
    int pids = -1;          // SEPARATE: the pids group's folder
    int memory_procs = -1;  // cgroup.procs of each, open for writing
    int pids_procs = -1;    // SEPARATE
    int memory_events = -1; // the counters of the limits' events
    int pids_events = -1;
    CheckGroup() = default;
    CheckGroup(const CheckGroup&) = delete;
    CheckGroup& operator=(const CheckGroup&) = delete;
    ~CheckGroup();
};

// Returns where the checks' groups would be made, without making, moving or keeping anything
// (for --comprobar).
CheckGroups inspect_check_groups();

// Chooses where the checks' groups are made and readies it: on cgroup v2 the server moves into a
// leaf of its group and gives memory and pids to its group's children; a trial group is made
// and removed. Returns the place, NONE with why when no hierarchy serves.
CheckGroups prepare_check_groups();

// Returns the server's place for the checks' groups, set once at start-up.
CheckGroups& server_check_groups();

// Returns the line that says in plain Spanish how the checks' memory and processes are bounded
// with groups.
std::string check_groups_text(const CheckGroups& groups);

// Makes the group of one run under groups, with limits' memory and processes (NONE: makes
// nothing). Returns 0, or -1 with errno set.
int make_check_group(const CheckGroups& groups, const CheckLimits& limits, CheckGroup* group);

// Moves the calling process into group (none: stays). Returns 0, or -1. Only system calls: it
// runs in the child of a threaded process.
int join_check_group(const CheckGroup& group);

// Returns the limit of group that its processes went past so far.
GroupLimit group_limit_passed(const CheckGroup& group);

// Kills every process of group where the kernel kills a whole group (cgroup v2). Returns true
// when it did.
bool kill_check_group(const CheckGroup& group);

// Removes group once its processes are gone, waiting for them a bounded time. Returns 0, or -1
// with errno set when it is still there.
int remove_check_group(CheckGroup* group);
