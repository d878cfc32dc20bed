// The server's own values on its command line: sizes with their suffixes and the deadline.
#include "server/options.h"

#include <gtest/gtest.h>

TEST(ServerOptionsTest, SizesTakeKMGSuffixesAndRefuseAnythingElse) {
    struct Case {
        const char* text;
        int64_t size;
    };
    const Case cases[] = {
        {"1", 1},
        {"4096", 4096},
        {"1K", 1024},
        {"1k", 1024},
        {"64M", 64 << 20},
        {"2G", 2LL << 30},
        {"0", -1},
        {"", -1},
        {"-1", -1},
        {"1T", -1},
        {"1KB", -1},
        {"K", -1},
        {" 1", -1},
        {"1.5M", -1},
        {"99999999999999999999", -1},
        {"9223372036854775807G", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_size(c.text), c.size) << c.text;
}

TEST(ServerOptionsTest, DeadlinesAreLocalIsoTimesThatExist) {
    struct tm expected {};
    expected.tm_year = 2027 - 1900;
    expected.tm_mon = 0;
    expected.tm_mday = 15;
    expected.tm_hour = 23;
    expected.tm_min = 59;
    expected.tm_isdst = -1;
    time_t minute = mktime(&expected);
    EXPECT_EQ(parse_deadline("2027-01-15T23:59"), minute);
    EXPECT_EQ(parse_deadline("2027-01-15T23:59:30"), minute + 30);
    for (const char* wrong : {"2027-02-30T10:00", "2027-01-15", "2027-01-15 23:59",
                              "2027-01-15T25:00", "manana", "2027-01-15T23:59:30Z", ""})
        EXPECT_EQ(parse_deadline(wrong), -1) << wrong;
}
