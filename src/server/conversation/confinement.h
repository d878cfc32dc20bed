// What a session's process gives up before it reads a byte from its client: every right but the
// descriptors it already holds.
#pragma once

#include <cstdint>
#include <string>

// How much a confined session may still have.
struct SessionConfinement {
    // The longest file it may write (RLIMIT_FSIZE); a write beyond it fails with EFBIG.
    int64_t file_max;
    // How many descriptors it may hold (RLIMIT_NOFILE): its standard three, its connection, its
    // channel to the keeper, a pipe and one upload file at a time, with room to spare.
    int open_files = 32;
};

// Confines the calling process for good, in this order: its resource limits (no core, files up
// to limits.file_max with SIGXFSZ ignored, limits.open_files descriptors, no locked memory, no
// message queues); no new privileges and no longer dumpable (no ptrace by the user's other
// processes); a Landlock domain that allows no access by path, nor TCP, nor signals or abstract
// sockets beyond it, where the kernel has Landlock; and a system-call filter that leaves what a
// session does on the descriptors it holds, makes every other call fail with EPERM and kills the
// process on an exec, a ptrace, a new process or namespace, or another architecture's call.
// Called once, while the process has a single thread. Returns 0, or -1 with the reason in Spanish
// in *error (the process may then be confined in part, and should end).
int confine_session(const SessionConfinement& limits, std::string* error);
