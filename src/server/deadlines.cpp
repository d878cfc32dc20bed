/*
 * Compares a hand-in's time with the due date and the cutoff.
 */
#include "server/deadlines.h"

constexpr int64_t SECONDS_PER_MINUTE = 60;

int64_t minutes_late(time_t due, time_t when) {
    if (due <= 0 || when <= due)
        return 0;
    int64_t seconds = static_cast<int64_t>(when - due);
    // 61 seconds late gives (61 + 59) / 60 = 2.
    return (seconds + SECONDS_PER_MINUTE - 1) / SECONDS_PER_MINUTE;
}

bool closed_at(const Deadlines& dates, time_t when) {
    return dates.cutoff > 0 && when > dates.cutoff;
}
