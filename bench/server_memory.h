// The memory a server takes: the proportional set size (PSS) of its process and of every process
// it started, added up, so that a forking server's shared pages count once.
#pragma once

#include <atomic>
#include <sys/types.h>
#include <thread>

// The memory of a process tree, in KiB, and what it was read from.
struct TreeMemory {
    long pss_kib = -1;      // summed PSS of the root and every descendant read; -1: root gone
    long root_pss_kib = -1; // the root's own PSS, its threads' stacks among it
    int processes = 0;      // processes read, the root among them
    int unreadable = 0;     // descendants alive whose memory could not be read (not counted)
    int root_threads = 0;   // threads of the root
};

// Returns the memory of pid and all its descendants.
TreeMemory tree_memory(pid_t pid);

// Returns the summed PSS in KiB of pid and all its descendants, or -1 when pid is gone.
long tree_pss_kib(pid_t pid);

// Waits until pid has no child process left, for timeout_ms at most. Returns true when none
// is left.
bool wait_childless(pid_t pid, int timeout_ms);

// Samples tree_pss_kib of a process every interval while it runs and keeps the peak.
class MemorySampler {
  public:
    MemorySampler(pid_t pid, int interval_ms);
    // Stops sampling.
    ~MemorySampler();
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;

    // Returns the highest sample since the start or the last reset, in KiB (0: none yet).
    long peak_kib() const { return peak_.load(); }
    // Starts a new peak from now on.
    void reset() { peak_.store(0); }

  private:
    void sample_loop();
    pid_t pid_;
    int interval_ms_;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
