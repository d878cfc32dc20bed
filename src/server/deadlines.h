// A course's dates, or one student's own: the due date, after which a hand-in is accepted but
// marked late, and the cutoff, after which nothing new is accepted.
#pragma once

#include <cstdint>
#include <ctime>

struct Deadlines {
    time_t due = 0;    // 0: none, and then no cutoff either
    time_t cutoff = 0; // never before due; the same as due when there is no late window
};

// Returns the minutes, rounded up, by which when comes after the due date due: 0 when it is on
// time or there is no due date (0).
int64_t minutes_late(time_t due, time_t when);

// Returns true when dates accept nothing new at when: it is after their cutoff.
bool closed_at(const Deadlines& dates, time_t when);
