// The turns of the course's check: at most a set number run at once, the rest wait in the order
// they asked, each told its place and the wait to expect, and none waits past its own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

// How often a waiting check asks whether the one who waits has gone.
constexpr std::chrono::milliseconds GONE_INTERVAL = std::chrono::milliseconds(250);

class CheckQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // What a waiting check is told whenever its place changes: its place (1 first) and the
    // wait expected.
    using Told = std::function<void(int place, std::chrono::milliseconds expected)>;

    // A queue of most turns at once, whose checks are first expected to take typical each.
    CheckQueue(int most, std::chrono::milliseconds typical) : most_(most), typical_(typical) {}

    // Tells whether the one who waits has gone, so that its place is given up.
    using Gone = std::function<bool()>;

    // Waits for a turn until until, telling told each new place and asking gone, when given,
    // every GONE_INTERVAL. Returns true with the turn taken, or false when until came first or
    // the one who waits had gone.
    bool enter(Clock::time_point until, const Told& told, const Gone& gone = nullptr);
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
