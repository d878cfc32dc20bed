// What every fuzz target shares: the far end of a session's socket pair, and the checks that a
// run left nothing behind.
#pragma once

#include <cstddef>
#include <string>

// The peer of the code under test: writes stream, then shuts its writing side, while draining
// every byte the other end sends, until the other end closes; then closes peer. Never blocks on
// one direction while the other is pending.
void feed_and_drain(int peer, std::string stream);

// Returns the number of descriptors this process holds, as /proc/self/fd lists them, to catch
// the descriptors a run leaves open.
size_t open_descriptors();

// Removes the folder at path with everything in it (links are removed, never followed).
void remove_tree(const char* path);
