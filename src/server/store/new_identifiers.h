// The keeper's count of the new identifiers registered from each client address, for a course
// without a roster: whoever comes first with an identifier sets its password, so one address
// may make only so many in an hour. It lives in the keeper's memory alone and holds at most the
// last hour's registrations: older ones are dropped as new ones come.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// How long a registration counts against its address.
constexpr std::chrono::hours NEW_IDENTIFIER_WINDOW{1};

class NewIdentifiers {
  public:
    using Clock = std::chrono::steady_clock;

    // Counts one new identifier from address at now, unless address already has most of them
    // within the last hour. Returns true when it was counted. Safe from any thread.
    bool reserve(const std::string& address, int most, Clock::time_point now);
    // Takes back one count of address that reserve gave (the registration did not happen).
    void release(const std::string& address);
    // Returns the number of addresses with a count in the last hour, as of the last reserve.
    size_t addresses() const;

  private:
    // Drops every count older than the window before now.
    void forget_before(Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> counted_; // oldest first
};

// Returns the keeper's own count, for every session of the process.
NewIdentifiers& keeper_new_identifiers();
