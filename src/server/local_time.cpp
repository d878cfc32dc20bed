/*
 * Converts between time_t and ISO 8601 text in the process's local time zone, in both directions.
 */
#include "server/local_time.h"

#include <cstdio>
#include <cstdlib>

std::string iso_time(time_t when, int milliseconds) {
    struct tm local {};
    localtime_r(&when, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = date;
    if (milliseconds >= 0) {
        char fraction[16];
        snprintf(fraction, sizeof fraction, ".%03d", milliseconds);
        text += fraction;
    }
    // Minutes east of UTC: -12600 s gives -210, printed as -03:30. The sign is written apart
    // because -30 / 60 is 0 and would lose it.
    long offset = local.tm_gmtoff / 60;
    char zone[48];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', labs(offset) / 60,
             labs(offset) % 60);
    return text + zone;
}

const char* parse_local_time(const char* text, time_t* when) {
    struct tm given {};
    const char* rest = strptime(text, "%Y-%m-%dT%H:%M", &given);
    if (rest != nullptr && *rest == ':')
        rest = strptime(rest, ":%S", &given);
    if (rest == nullptr)
        return nullptr;
    struct tm normal = given;
    // mktime decides whether summer time applies. It also normalizes its argument, hence the copy:
    // February 30 becomes a day in March and no longer matches given.
    normal.tm_isdst = -1;
    *when = mktime(&normal);
    // A date that does not exist (the 30th of February) comes back from mktime as another one.
    if (*when == -1 || normal.tm_mday != given.tm_mday || normal.tm_mon != given.tm_mon ||
        normal.tm_year != given.tm_year)
        return nullptr;
    return rest;
}
