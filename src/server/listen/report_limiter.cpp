/*
 * Keeps one map entry per address, with its interval's end and the counts by kind. Events open
 * entries or add to them, and expiry prints the counts and erases the entry. Nothing here locks,
 * so calls must not overlap across threads.
 */
#include "server/listen/report_limiter.h"

#include "server/options.h"
#include "server/report.h"

#include <algorithm>

bool ReportLimiter::admit(const std::string& address, const char* kind, Clock::time_point now) {
    auto found = intervals_.find(address);
    if (found == intervals_.end() && intervals_.size() >= MOST_ADDRESSES)
        found = intervals_.find(OTHER_ADDRESSES);
    // With a 10 s interval, an event at 0 s opens it, one at 4 s is counted, and one at 10 s finds
    // it ended.
    if (found == intervals_.end() || found->second.end <= now) {
        // An ended interval whose count was not yet reported is reported first.
        if (found != intervals_.end())
            report_ended(now);
        // Chosen only now, since report_ended may have erased entries and made room; found may no
        // longer be valid.
        const std::string& key = intervals_.size() < MOST_ADDRESSES ? address : OTHER_ADDRESSES;
        intervals_[key] = Interval{now + interval_, {}};
        return true;
    }
    ++found->second.counted[kind];
    return false;
}

void ReportLimiter::report_ended(Clock::time_point now) {
    std::string seconds =
        seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(interval_));
    for (auto entry = intervals_.begin(); entry != intervals_.end();) {
        // An end equal to now counts as ended, so passing time_point::max() flushes every entry.
        if (entry->second.end > now) {
            ++entry;
            continue;
        }
        uint64_t total = 0;
        std::string kinds;
        for (const auto& [kind, count] : entry->second.counted) {
            total += count;
            kinds += (kinds.empty() ? "" : "; ") + kind + ": " + std::to_string(count);
        }
        if (total > 0)
            report_server("%s: %llu sucesos mas en %s s, sin detallar (%s)", entry->first.c_str(),
                          static_cast<unsigned long long>(total), seconds.c_str(), kinds.c_str());
        entry = intervals_.erase(entry);
    }
}

ReportLimiter::Clock::time_point ReportLimiter::next_end() const {
    auto nearest = Clock::time_point::max();
    // Intervals with nothing counted are included too.
    for (const auto& [address, interval] : intervals_)
        nearest = std::min(nearest, interval.end);
    return nearest;
}
