/*
 * Keeps a queue of registration times for each client address behind one mutex: reserve drops
 * expired times before it counts and adds one, and release takes one back.
 */
#include "server/store/new_identifiers.h"

bool NewIdentifiers::reserve(const std::string& address, int most, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    forget_before(now);
    std::deque<Clock::time_point>& times = counted_[address];
    if (times.size() >= static_cast<size_t>(most)) {
        // The lookup above may have just created this queue; with most at 0 it would otherwise
        // stay in the map, empty.
        if (times.empty())
            counted_.erase(address);
        return false;
    }
    times.push_back(now);
    return true;
}

void NewIdentifiers::release(const std::string& address) {
    std::lock_guard guard(mutex_);
    auto found = counted_.find(address);
    if (found == counted_.end())
        return;
    // The queue cannot be empty here, since every method erases a queue it empties.
    found->second.pop_back();
    if (found->second.empty())
        counted_.erase(found);
}

size_t NewIdentifiers::addresses() const {
    std::lock_guard guard(mutex_);
    return counted_.size();
}

void NewIdentifiers::forget_before(Clock::time_point now) {
    for (auto entry = counted_.begin(); entry != counted_.end();) {
        std::deque<Clock::time_point>& times = entry->second;
        while (!times.empty() && now - times.front() >= NEW_IDENTIFIER_WINDOW)
            times.pop_front();
        entry = times.empty() ? counted_.erase(entry) : std::next(entry);
    }
}

NewIdentifiers& keeper_new_identifiers() {
    static NewIdentifiers count;
    return count;
}
