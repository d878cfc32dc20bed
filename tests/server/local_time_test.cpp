// The server's ISO 8601 local times, written and read back, in time zones east and west of UTC.
#include "server/local_time.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Sets the process's time zone to zone while it lives, and puts the earlier one back.
class TimeZone {
  public:
    // The value is copied into a string before setenv runs, since the pointer getenv gives may no
    // longer hold the earlier value afterwards. tzset then makes the C library's local time
    // functions take up the new zone.
    explicit TimeZone(const char* zone) {
        const char* earlier = getenv("TZ");
        had_ = earlier != nullptr;
        earlier_ = had_ ? earlier : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        // An unset TZ means the system's default zone while an empty one does not, so had_ keeps
        // the two apart and an unset variable is unset again.
        if (had_)
            setenv("TZ", earlier_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the zone a second time, when the copy dies.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    bool had_ = false;
    std::string earlier_;
};

// Time zones as POSIX rules, so that no zone database is needed.
constexpr const char* UTC = "UTC0";
// The sign in a POSIX rule is what is added to local time to get UTC, so CET-1 lies one hour east.
// Summer time runs from the last Sunday of March to the last of October.
constexpr const char* MADRID = "CET-1CEST,M3.5.0,M10.5.0/3";
// Three and a half hours west of UTC, and two and a half in summer: an offset that isn't whole
// hours.
constexpr const char* NEWFOUNDLAND = "NST3:30NDT,M3.2.0,M11.1.0";

// 2027-01-15T08:00:00Z and 2027-07-07T22:40:00Z.
constexpr time_t WINTER = 1800000000;
constexpr time_t SUMMER = 1815000000;

} // namespace

TEST(LocalTimeTest, IsoTimesCarryTheOffsetAndTheMillisecondsAndReadBack) {
    struct Case {
        const char* zone;
        time_t when;
        int milliseconds;
        const char* text;
    };
    // A negative count of milliseconds leaves the fraction out, while 0 writes .000 and 7 is
    // padded to .007. In Madrid's summer 22:40Z plus two hours falls on the next day, 00:40 on 8
    // July.
    const Case cases[] = {
        {UTC, WINTER, -1, "2027-01-15T08:00:00+00:00"},
        {MADRID, WINTER, -1, "2027-01-15T09:00:00+01:00"},
        {MADRID, SUMMER, -1, "2027-07-08T00:40:00+02:00"},
        {MADRID, WINTER, 482, "2027-01-15T09:00:00.482+01:00"},
        {MADRID, WINTER, 7, "2027-01-15T09:00:00.007+01:00"},
        {MADRID, WINTER, 0, "2027-01-15T09:00:00.000+01:00"},
        {NEWFOUNDLAND, WINTER, -1, "2027-01-15T04:30:00-03:30"},
        {NEWFOUNDLAND, SUMMER, 999, "2027-07-07T20:10:00.999-02:30"},
    };
    for (const Case& c : cases) {
        TimeZone zone(c.zone);
        std::string text = iso_time(c.when, c.milliseconds);
        EXPECT_EQ(text, c.text) << c.zone;
        if (c.milliseconds >= 0)
            continue;
        time_t read = 0;
        const char* rest = parse_local_time(text.c_str(), &read);
        ASSERT_NE(rest, nullptr) << text;
        EXPECT_EQ(read, c.when) << text;
        // The offset has six characters, as in +01:00. Reading stops before it and takes the time
        // in the process's zone, which gives c.when back because zone is still set.
        EXPECT_EQ(std::string(rest), text.substr(text.size() - 6)) << "the offset is left";
    }
}

TEST(LocalTimeTest, OnlyDatesAndTimesThatTheCalendarHasAreRead) {
    TimeZone zone(MADRID);
    struct Case {
        const char* text;
        const char* rest; // nullptr: not read
    };
    // February 29 exists in 2028 but not in 2027. Text after the time is no error here: it is
    // handed back as the rest.
    const Case cases[] = {
        {"2027-01-15T09:00", ""},
        {"2027-01-15T09:00:00", ""},
        {"2027-01-15T09:00:00+01:00", "+01:00"},
        {"2027-01-15T09:00 y mas", " y mas"},
        {"2028-02-29T12:00", ""},
        {"2027-02-29T12:00", nullptr},
        {"2027-04-31T12:00", nullptr},
        {"2027-01-15T24:30", nullptr},
        {"2027-01-15", nullptr},
        {"2027-01-15 09:00", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        time_t read = 0;
        const char* rest = parse_local_time(c.text, &read);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.text;
        } else {
            ASSERT_NE(rest, nullptr) << c.text;
            EXPECT_EQ(std::string(rest), c.rest) << c.text;
        }
    }
    time_t read = 0;
    ASSERT_NE(parse_local_time("2027-01-15T09:00:30", &read), nullptr);
    // 09:00:30 in Madrid is 08:00:30Z, thirty seconds after WINTER, so the seconds are counted and
    // not just skipped.
    EXPECT_EQ(read, WINTER + 30);
}

TEST(LocalTimeTest, ADateWithAnOffsetIsTheSameMomentInEveryZoneAndOneWithoutIsLocal) {
    struct Case {
        const char* text;
        time_t when; // -1: refused
    };
    // The offset is taken away from the written time: 04:30 with -03:30 is 08:00Z. Unlike
    // parse_local_time, this reader refuses trailing text, even one space.
    const Case cases[] = {
        {"2027-01-15T08:00Z", WINTER},
        {"2027-01-15T09:00:00+01:00", WINTER},
        {"2027-01-15T09:00+0100", WINTER},
        {"2027-01-15T04:30-03:30", WINTER},
        {"2027-07-08T00:40:00+02:00", SUMMER},
        {"2027-01-15T08:00+1", -1},
        {"2027-01-15T08:00+01:0", -1},
        {"2027-01-15T08:00+24:00", -1},
        {"2027-01-15T08:00+01:60", -1},
        {"2027-01-15T08:00Z ", -1},
        {"2027-02-30T08:00Z", -1},
    };
    for (const char* zone : {UTC, MADRID, NEWFOUNDLAND}) {
        TimeZone local(zone);
        for (const Case& c : cases) {
            time_t read = 0;
            int parsed = parse_date_time(c.text, &read);
            EXPECT_EQ(parsed, c.when < 0 ? -1 : 0) << c.text << " in " << zone;
            if (c.when >= 0) {
                EXPECT_EQ(read, c.when) << c.text << " in " << zone;
            }
        }
    }
    TimeZone madrid(MADRID);
    time_t read = 0;
    ASSERT_EQ(parse_date_time("2027-01-15T09:00:30", &read), 0);
    EXPECT_EQ(read, WINTER + 30) << "without an offset, local time";
}
