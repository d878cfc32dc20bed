// The turns of the course's check: at most a set number run at once, the rest wait in the order
// they asked, each told its place and the wait to expect, and none waits past its own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class CheckQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // What a waiting check is told whenever its place changes: its place (1 first) and the
    // wait expected.
    using Told = std::function<void(int place, std::chrono::milliseconds expected)>;

    // A queue of most turns at once, whose checks are first expected to take typical each.
    CheckQueue(int most, std::chrono::milliseconds typical) : most_(most), typical_(typical) {}

    // Waits for a turn until until, telling told each new place. Returns true with the turn
    // taken, or false when until came first.
    bool enter(Clock::time_point until, const Told& told);
    // Gives back a turn whose check took took.
    void leave(std::chrono::milliseconds took);

  private:
    // Returns the wait expected at place.
    std::chrono::milliseconds expected(int place) const;

    std::mutex mutex_;
    std::condition_variable turn_;
    const int most_;
    int running_ = 0;
    std::deque<uint64_t> waiting_; // tickets, in the order they came
    uint64_t next_ticket_ = 0;
    std::chrono::milliseconds typical_; // a running mean of the checks' times
};
