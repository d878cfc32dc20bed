// The report's budget of lines, shared by the listening process and every session's process,
// whatever clients do: a bucket of REPORT_LINES_BURST lines that refills at
// REPORT_LINES_PER_SECOND (in any t seconds, at most REPORT_LINES_BURST + t times
// REPORT_LINES_PER_SECOND lines). Lines beyond it are left out and counted, and a line taken
// afterwards is preceded, at most once a second, by one that says how many were.
#pragma once

#include <cstdint>
#include <string>

// The lines the report takes at once, as a whole class finishing together makes them.
constexpr uint64_t REPORT_LINES_BURST = 1000;
// The lines a second that the report takes beyond the burst.
constexpr uint64_t REPORT_LINES_PER_SECOND = 100;

// In the listening process: makes the budget that it and the sessions' processes it starts
// share. Returns its descriptor, to be passed to each session, or -1 with errno set.
int share_report_budget();

// In a session's process: takes the budget shared on descriptor, which it closes. Returns 0, or
// -1 with errno set.
int join_report_budget(int descriptor);

// The lines a second client address may have in the report in each ADDRESS_WINDOW_SECONDS before
// its session signs in (connections, refusals, time-outs): a lab behind one address fits, one
// host's flood does not take the whole budget from everyone else's lines.
constexpr uint64_t ADDRESS_LINES_PER_WINDOW = 40;
constexpr uint64_t ADDRESS_WINDOW_SECONDS = 10;

// Takes one line of address (without its port) from its allowance before sign-in, in a bounded
// number of tries. Returns false when the address has none left in this window (the line is
// counted as left out); otherwise sets omitted to the address's lines left out in its earlier
// window, now to be told (0 when none). Addresses beyond the table's room share one allowance.
// Without a budget every line is taken. Safe in any thread.
bool take_address_line(const std::string& address, uint64_t* omitted);

// Takes one line from the budget, in a bounded number of tries. Returns false when it has none
// left (the line is counted as left out); otherwise sets omitted to the lines left out that are now
// to be told (0 when none, or when they were told less than a second ago). Without a budget every
// line is taken. Safe in any thread.
bool take_report_line(uint64_t* omitted);
