#include "server/local_time.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Reads the date and time at the start of text into given, checked against the calendar.
// Returns where the reading stopped, or nullptr when text does not start with one.
static const char* read_fields(const char* text, struct tm* given) {
    *given = {};
    const char* rest = strptime(text, "%Y-%m-%dT%H:%M", given);
    if (rest != nullptr && *rest == ':')
        rest = strptime(rest, ":%S", given);
    if (rest == nullptr)
        return nullptr;
    // A date that does not exist (the 30th of February) comes back from timegm as another one.
    struct tm normal = *given;
    if (timegm(&normal) == -1 || normal.tm_mday != given->tm_mday ||
        normal.tm_mon != given->tm_mon || normal.tm_year != given->tm_year)
        return nullptr;
    return rest;
}

const char* parse_local_time(const char* text, time_t* when) {
    struct tm given {};
    const char* rest = read_fields(text, &given);
    if (rest == nullptr)
        return nullptr;
    given.tm_isdst = -1;
    *when = mktime(&given);
    return *when == -1 ? nullptr : rest;
}

// Returns the number that the two digits at text make, or -1 when they are not two digits.
static int two_digits(const char* text) {
    if (!isdigit(static_cast<unsigned char>(text[0])) ||
        !isdigit(static_cast<unsigned char>(text[1])))
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// Reads the offset from UTC that text holds whole ("Z", "+01:00", "+0100", "-03:30") into
// seconds east of UTC. Returns 0, or -1 when it is not one.
static int parse_offset(const char* text, long* seconds) {
    size_t length = strlen(text);
    if (length == 1 && text[0] == 'Z') {
        *seconds = 0;
        return 0;
    }
    bool colon = length == 6 && text[3] == ':';
    if ((text[0] != '+' && text[0] != '-') || (length != 5 && !colon))
        return -1;
    int hours = two_digits(text + 1), minutes = two_digits(text + (colon ? 4 : 3));
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return -1;
    *seconds = (text[0] == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
    return 0;
}

int parse_date_time(const char* text, time_t* when) {
    struct tm given {};
    const char* rest = read_fields(text, &given);
    if (rest == nullptr)
        return -1;
    if (*rest == '\0')
        return parse_local_time(text, when) != nullptr ? 0 : -1;
    long offset = 0;
    if (parse_offset(rest, &offset) < 0)
        return -1;
    *when = timegm(&given) - offset;
    return 0;
}
