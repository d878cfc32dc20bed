// The server's times as people read them: ISO 8601 local time, in its reports, its manifests,
// its texts to students and its command line.
#pragma once

#include <ctime>
#include <string>

// Returns when as ISO 8601 local time with its offset from UTC, such as
// 2027-01-15T23:59:00+01:00; with milliseconds from 0 to 999, they follow the seconds, such as
// 2027-01-15T23:59:00.482+01:00.
std::string iso_time(time_t when, int milliseconds = -1);

// Reads the local date and time at the start of text, such as 2027-01-15T23:59 with optional
// seconds, into when. Returns where the reading stopped, or nullptr when text does not start
// with a date and time that the calendar has.
const char* parse_local_time(const char* text, time_t* when);

// Reads the whole of text as a date and time as parse_local_time does, optionally followed by
// its offset from UTC ("Z", "+01:00", "-0330"), into when: a time without an offset is local
// time. Returns 0, or -1 when text is no such date and time.
int parse_date_time(const char* text, time_t* when);
