// What every child process that the tests start gets before exec: the signal state of a process
// freshly started from a shell, whatever this test process has set for itself.
#pragma once

// Sets every signal to its default disposition and empties the signal mask. Uses only
// async-signal-safe calls, so a child may call it between fork and exec.
void restore_default_signals();
