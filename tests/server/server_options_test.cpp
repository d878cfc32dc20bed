// The server's own values on its command line: sizes with their suffixes, the deadline, and the
// limits and the stop's grace in seconds with decimals.
#include "server/options.h"
#include "support/scratch_folder.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

TEST(ServerOptionsTest, SecondsTakeUpToThreeDecimalsAboveZeroAndUpToAWeek) {
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        milliseconds duration;
    };
    const milliseconds none{-1};
    const Case cases[] = {
        {"1", milliseconds(1000)},
        {"900", milliseconds(900000)},
        {"0.5", milliseconds(500)},
        {"0.25", milliseconds(250)},
        {"1.125", milliseconds(1125)},
        {"0.001", milliseconds(1)},
        {"2.50", milliseconds(2500)},
        {"604800", milliseconds(604800000)},
        {"0", none},
        {"0.0", none},
        {"0.0004", none},
        {"1.2345", none},
        {"604800.001", none},
        {"604801", none},
        {"", none},
        {" 5", none},
        {"-3", none},
        {".5", none},
        {"1.", none},
        {"1,5", none},
        {"1e3", none},
        {"5s", none},
        {"99999999999999999999", none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_seconds(c.text), c.duration) << c.text;
}

TEST(ServerOptionsTest, SecondsAreShownWholeAsBeforeAndFractionsWithoutTrailingZeros) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds duration;
        const char* text;
    };
    const Case cases[] = {
        {milliseconds(30000), "30"},         {milliseconds(900000), "900"},
        {milliseconds(500), "0.5"},          {milliseconds(250), "0.25"},
        {milliseconds(1), "0.001"},          {milliseconds(1050), "1.05"},
        {milliseconds(604800000), "604800"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(seconds_text(c.duration), c.text) << c.duration.count() << " ms";
}

TEST(ServerOptionsTest, TheLimitsAndTheStopGraceComeFromTheirOptions) {
    using std::chrono::milliseconds;
    struct Case {
        std::vector<std::string> args;
        milliseconds session, answer, grace;
    };
    const Case cases[] = {
        {{"x.c"}, DEFAULT_SESSION_LIMIT, DEFAULT_ANSWER_LIMIT, DEFAULT_STOP_GRACE},
        {{"-t", "0.5", "-i", "0.25", "-g", "1", "x.c"},
         milliseconds(500),
         milliseconds(250),
         milliseconds(1000)},
        {{"-g", "2.5", "-t", "60", "x.c"},
         milliseconds(60000),
         DEFAULT_ANSWER_LIMIT,
         milliseconds(2500)},
    };
    EXPECT_EQ(DEFAULT_STOP_GRACE, milliseconds(30000));
    for (const Case& c : cases) {
        std::vector<std::string> words = {"ondrevia-server"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        optind = 0; // getopt starts again from the first argument
        ServerOptions options;
        ASSERT_EQ(parse_server_options(static_cast<int>(words.size()), argv.data(), &options), 0)
            << c.args[0];
        EXPECT_EQ(options.session_limit, c.session) << c.args[0];
        EXPECT_EQ(options.answer_limit, c.answer) << c.args[0];
        EXPECT_EQ(options.stop_grace, c.grace) << c.args[0];
    }
}

TEST(ServerOptionsTest, TheQuotaIsEightLargestFilesUnlessGivenAndZeroTakesItAway) {
    struct Case {
        std::vector<std::string> args;
        int64_t quota;
    };
    const Case cases[] = {
        {{"x.c"}, 8 * DEFAULT_FILE_MAX},
        {{"-m", "1K", "x.c"}, 8192},
        {{"-q", "5M", "-m", "1K", "x.c"}, 5 << 20},
        {{"-q", "0", "x.c"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"ondrevia-server"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        optind = 0;
        ServerOptions options;
        ASSERT_EQ(parse_server_options(static_cast<int>(words.size()), argv.data(), &options), 0)
            << c.args[0];
        EXPECT_EQ(options.quota, c.quota) << c.args[0];
    }
}

TEST(ServerOptionsTest, TheFreeSpaceFloorIsBytesOrAPercentageAndByDefaultTheSmallerOfBoth) {
    constexpr int64_t GIB = 1LL << 30;
    struct Case {
        const char* text; // nullptr: the default
        int64_t total;
        int64_t floor; // -1: refused
    };
    const Case cases[] = {
        {nullptr, 10 * GIB, GIB / 2}, // 5 % of 10 GiB
        {nullptr, 100 * GIB, GIB},    // 1 GiB, less than 5 %
        {"2G", 100 * GIB, 2 * GIB},
        {"512K", 1000, 512 << 10},
        {"10%", 1000, 100},
        {"100%", 12345, 12345},
        {"0%", 1000, 0},
        {"0", 1000, 0},
        {"1%", INT64_MAX, INT64_MAX / 100},
        {"101%", 1000, -1},
        {"%", 1000, -1},
        {"5.5%", 1000, -1},
        {"-1", 1000, -1},
        {"10 %", 1000, -1},
        {"", 1000, -1},
    };
    for (const Case& c : cases) {
        SpaceFloor floor;
        if (c.text != nullptr && parse_space_floor(c.text, &floor) < 0) {
            EXPECT_EQ(c.floor, -1) << c.text;
            continue;
        }
        EXPECT_NE(c.floor, -1) << c.text;
        EXPECT_EQ(floor_bytes(floor, c.total), c.floor) << (c.text ? c.text : "default");
    }
}

// Parses the server's command line args into options. Returns what parse_server_options does.
int parse_args(const std::vector<std::string>& args, ServerOptions* options) {
    std::vector<std::string> words = {"ondrevia-server"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0;
    return parse_server_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(ServerOptionsTest, CodesAndPausesComeFromLongOptionsAndAltasNamesOnlyTheRoster) {
    using std::chrono::milliseconds;
    ScratchFolder scratch;
    const std::string list = write_file(scratch / "lista", "A1\nB2\n");
    ServerOptions plain, roster, first_come, paused, issuing;
    ASSERT_EQ(parse_args({"x.c"}, &plain), 0);
    EXPECT_FALSE(codes_required(plain));
    EXPECT_EQ(plain.code_days, 14);
    EXPECT_EQ(plain.pauses.first, milliseconds(1000));
    EXPECT_EQ(plain.pauses.identifier_most, milliseconds(50000));
    EXPECT_EQ(plain.pauses.address_most, milliseconds(4000));
    ASSERT_EQ(parse_args({"-r", list, "x.c"}, &roster), 0);
    EXPECT_TRUE(codes_required(roster)) << "a roster asks for codes unless told otherwise";
    ASSERT_EQ(parse_args({"-r", list, "--libre", "x.c"}, &first_come), 0);
    EXPECT_FALSE(codes_required(first_come));
    ASSERT_EQ(
        parse_args({"--pausa", "0.5", "--pausa-maxima", "10", "--pausa-direccion", "2.25", "x.c"},
                   &paused),
        0);
    EXPECT_EQ(paused.pauses.first, milliseconds(500));
    EXPECT_EQ(paused.pauses.identifier_most, milliseconds(10000));
    EXPECT_EQ(paused.pauses.address_most, milliseconds(2250));
    ASSERT_EQ(parse_args({"-r", list, "--vigencia", "3", "--altas", "B2"}, &issuing), 0);
    EXPECT_TRUE(issuing.issuing);
    EXPECT_EQ(issuing.issued, std::vector<std::string>{"B2"});
    EXPECT_EQ(issuing.code_days, 3);

    for (const std::vector<std::string>& refused : {std::vector<std::string>{"--altas"},
                                                    {"-r", list, "--altas", "Z9"},
                                                    {"--vigencia", "0", "x.c"},
                                                    {"--vigencia", "367", "x.c"},
                                                    {"--pausa", "0", "x.c"},
                                                    {"--pausa-maxima", "x", "x.c"}}) {
        ServerOptions options;
        EXPECT_EQ(parse_args(refused, &options), -1) << refused[0] << " " << refused[1];
    }
}
