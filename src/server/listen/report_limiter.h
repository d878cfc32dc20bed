// The listener's events about client addresses (turn-aways, sessions ended by force), one line
// per address and interval: the first event of an address in an interval is reported as it
// comes, the others are only counted, and their count is reported in one line when the interval
// ends. A flood from one address makes a few lines, not one per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

class ReportLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // The addresses kept apart at once; events from further ones are counted together.
    static constexpr size_t MOST_ADDRESSES = 4096;
    // What the count of those further addresses is reported under.
    static constexpr const char* OTHER_ADDRESSES = "otras direcciones";

    explicit ReportLimiter(Clock::duration interval) : interval_(interval) {}

    // Tells whether an event of kind (a fixed text) from address at now is to be reported: the
    // first of the address's interval. Returns true for it; else counts it and returns false.
    bool admit(const std::string& address, const char* kind, Clock::time_point now);

    // Reports, one line each, the counts of the intervals ended by now, and forgets them.
    void report_ended(Clock::time_point now);

    // Returns when the first interval with events counted ends, or Clock::time_point::max().
    Clock::time_point next_end() const;

  private:
    // One address's interval: when it ends and its events left unreported, by kind.
    struct Interval {
        Clock::time_point end;
        std::map<std::string, uint64_t> counted;
    };

    Clock::duration interval_;
    std::map<std::string, Interval> intervals_;
};
