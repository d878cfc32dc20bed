// The listener's events per address: the first of an interval reported, the rest counted into
// one line when it ends, and a flood from more addresses than it keeps apart still one line.
#include "server/listen/report_limiter.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Clock = ReportLimiter::Clock;
constexpr auto INTERVAL = std::chrono::seconds(10);

// Returns what limiter reports of the intervals ended by now.
std::string ended(ReportLimiter* limiter, Clock::time_point now) {
    testing::internal::CaptureStderr();
    limiter->report_ended(now);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(ReportLimiterTest, TheFirstEventOfAnIntervalIsReportedTheRestCountedInOneLineAtItsEnd) {
    ReportLimiter limiter(INTERVAL);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(limiter.next_end(), Clock::time_point::max());
    EXPECT_TRUE(limiter.admit("192.0.2.7", "ocupado", start));
    EXPECT_TRUE(limiter.admit("192.0.2.8", "ocupado", start + std::chrono::seconds(1)));
    EXPECT_EQ(limiter.next_end(), start + INTERVAL);
    EXPECT_FALSE(limiter.admit("192.0.2.7", "ocupado", start + std::chrono::seconds(2)));
    EXPECT_FALSE(limiter.admit("192.0.2.7", "ocupado", start + std::chrono::seconds(3)));
    EXPECT_FALSE(limiter.admit("192.0.2.7", "a la fuerza", start + std::chrono::seconds(9)));
    EXPECT_EQ(ended(&limiter, start + std::chrono::seconds(9)), "");

    std::string line = ended(&limiter, start + INTERVAL);
    EXPECT_NE(line.find(" servidor: 192.0.2.7: 3 sucesos mas en 10 s, sin detallar (a la fuerza: "
                        "1; ocupado: 2)\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    // The other address had only its first event: its end says nothing.
    EXPECT_EQ(ended(&limiter, start + INTERVAL + std::chrono::seconds(1)), "");
    EXPECT_EQ(limiter.next_end(), Clock::time_point::max());
    // A new interval starts with the next event, reported again.
    EXPECT_TRUE(limiter.admit("192.0.2.7", "ocupado", start + std::chrono::seconds(12)));
}

TEST(ReportLimiterTest, AddressesBeyondThoseKeptApartAreCountedTogether) {
    ReportLimiter limiter(INTERVAL);
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < ReportLimiter::MOST_ADDRESSES; ++i)
        ASSERT_TRUE(limiter.admit("10.0." + std::to_string(i), "ocupado", start)) << i;
    EXPECT_TRUE(limiter.admit("10.1.0.1", "ocupado", start)) << "the first of the others";
    for (int i = 2; i < 100; ++i)
        EXPECT_FALSE(limiter.admit("10.1.0." + std::to_string(i), "ocupado", start)) << i;
    std::string line = ended(&limiter, start + INTERVAL);
    EXPECT_NE(line.find("otras direcciones: 98 sucesos mas en 10 s"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
}
