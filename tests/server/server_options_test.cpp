// The server's own values on its command line: sizes with their suffixes, the deadline, the
// limits and the stop's grace in seconds with decimals, and the assignment's title.
#include "server/options.h"
#include "support/scratch_folder.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Parses args after the program's name into options. Returns what parse_server_options returns.
int parse(std::vector<std::string> args, ServerOptions* options) {
    // The name goes in before the pointers are taken: inserting it afterwards could move the
    // strings and leave argv pointing at their old places.
    args.insert(args.begin(), "ondrevia-server");
    std::vector<char*> argv;
    for (std::string& word : args)
        argv.push_back(word.data());
    // argv ends in a null pointer, as the one main receives does; the count passed below is that
    // of args, which leaves it out.
    argv.push_back(nullptr);
    optind = 0; // getopt starts again from the first argument
    return parse_server_options(static_cast<int>(args.size()), argv.data(), options);
}

} // namespace

TEST(ServerOptionsTest, SizesTakeKMGSuffixesAndRefuseAnythingElse) {
    struct Case {
        const char* text;
        int64_t size;
    };
    // -1 stands for a refusal. Zero is refused here, although the quota option accepts it. The
    // last two rows overflow in different places: the first has too many digits for int64_t, the
    // second fits as a number and overflows only when multiplied by 2^30.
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
    // Leaves it to the library whether summer time applies, so the expected time is right in the
    // time zone of the machine that runs the test.
    expected.tm_isdst = -1;
    time_t minute = mktime(&expected);
    EXPECT_EQ(parse_deadline("2027-01-15T23:59"), minute);
    EXPECT_EQ(parse_deadline("2027-01-15T23:59:30"), minute + 30);
    // mktime would turn 30 February into 2 March without complaint, so a date that does not exist
    // has to be refused apart. Other rows lack the time, have a blank in place of the T, or leave
    // something after the last number.
    for (const char* wrong :
         {"2027-02-30T10:00", "2027-01-15", "2027-01-15 23:59", "2027-01-15T25:00", "manana",
          "2027-01-15T23:59:30+1", "2027-01-15T23:59Y", ""})
        EXPECT_EQ(parse_deadline(wrong), -1) << wrong;
}

TEST(ServerOptionsTest, SecondsTakeUpToThreeDecimalsAboveZeroAndUpToAWeek) {
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        milliseconds duration;
    };
    const milliseconds none{-1};
    // The decimals are filled up on the right to thousandths: 0.25 is 250 ms, not 25. A fourth
    // decimal is refused rather than rounded, as in 1.2345. The top is 7 * 24 * 3600 = 604800
    // seconds, itself accepted, and one millisecond more is refused. Digits are needed on both
    // sides of the point.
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
    // The reverse of parse_seconds: 1050 ms is 1 and 050, and only the last zero goes, giving
    // 1.05; without the leading zero it would read 1.5. The zeros of a whole number stay, as in
    // 900.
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
        // All four have one type, so the compiler cannot notice two values swapped in a row.
        milliseconds session, signin, answer, grace;
        int unsigned_per_address;
    };
    const Case cases[] = {
        {{"x.c"},
         DEFAULT_SESSION_LIMIT,
         DEFAULT_SIGNIN_LIMIT,
         DEFAULT_ANSWER_LIMIT,
         DEFAULT_STOP_GRACE,
         DEFAULT_UNSIGNED_PER_ADDRESS},
        {{"-t", "0.5", "-i", "0.25", "-g", "1", "x.c"},
         milliseconds(500),
         DEFAULT_SIGNIN_LIMIT,
         milliseconds(250),
         milliseconds(1000),
         DEFAULT_UNSIGNED_PER_ADDRESS},
        {{"-g", "2.5", "-t", "60", "-a", "0.75", "-A", "40", "x.c"},
         milliseconds(60000),
         milliseconds(750),
         DEFAULT_ANSWER_LIMIT,
         milliseconds(2500),
         40},
    };
    // The first row compares with the constants themselves and would follow a changed default; the
    // numbers here would not.
    EXPECT_EQ(DEFAULT_STOP_GRACE, milliseconds(30000));
    EXPECT_EQ(DEFAULT_SIGNIN_LIMIT, milliseconds(60000));
    EXPECT_EQ(DEFAULT_UNSIGNED_PER_ADDRESS, 8);
    for (const Case& c : cases) {
        // A new object for each row, so that no value from the row before can pass for a default.
        ServerOptions options;
        ASSERT_EQ(parse(c.args, &options), 0) << c.args[0];
        EXPECT_EQ(options.session_limit, c.session) << c.args[0];
        EXPECT_EQ(options.answer_limit, c.answer) << c.args[0];
        EXPECT_EQ(options.stop_grace, c.grace) << c.args[0];
        EXPECT_EQ(options.signin_limit, c.signin) << c.args[0];
        EXPECT_EQ(options.unsigned_per_address, c.unsigned_per_address) << c.args[0];
    }
}

TEST(ServerOptionsTest, TheQuotaIsEightLargestFilesUnlessGivenAndZeroTakesItAway) {
    struct Case {
        std::vector<std::string> args;
        int64_t quota;
    };
    // Without -q the quota follows -m: 1K gives 8 * 1024 = 8192. With -q it is the value given,
    // even when -m comes later on the line.
    const Case cases[] = {
        {{"x.c"}, 8 * DEFAULT_FILE_MAX},
        {{"-m", "1K", "x.c"}, 8192},
        {{"-q", "5M", "-m", "1K", "x.c"}, 5 << 20},
        {{"-q", "0", "x.c"}, 0},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        ASSERT_EQ(parse(c.args, &options), 0) << c.args[0];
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
    // By default 5 % is the smaller up to a total of 20 GiB, and 1 GiB beyond. A size given is not
    // capped by the total: 512K stays 524288 on 1000 bytes. 100% of 12345 must come out exact,
    // where dividing by 100 before multiplying would give 12300.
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
        // A null text skips the parser, so floor keeps what it was constructed with, the default.
        // A refusal is right only in a row with -1.
        if (c.text != nullptr && parse_space_floor(c.text, &floor) < 0) {
            EXPECT_EQ(c.floor, -1) << c.text;
            continue;
        }
        EXPECT_NE(c.floor, -1) << c.text;
        EXPECT_EQ(floor_bytes(floor, c.total), c.floor) << (c.text ? c.text : "default");
    }
}

TEST(ServerOptionsTest, TheCheckIsAProgramWithItsArgumentsAndItsLimitsHaveTheirDefaults) {
    using std::chrono::milliseconds;
    ServerOptions plain;
    ASSERT_EQ(parse({"x.c"}, &plain), 0);
    EXPECT_TRUE(plain.check.empty());
    EXPECT_FALSE(plain.check_refuses);
    EXPECT_EQ(plain.check_limits.cpu, milliseconds(10000));
    EXPECT_EQ(plain.check_limits.wall, milliseconds(30000));
    EXPECT_EQ(plain.check_limits.memory, 512LL << 20);
    EXPECT_EQ(plain.check_limits.processes, 64);
    // The default depends on the machine, so the test asks the system for it instead of writing a
    // number.
    EXPECT_EQ(plain.checks_at_once, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

    ServerOptions given;
    // Blanks at the start or doubled between words make no empty arguments: this text gives
    // exactly three words. Times are in seconds, so 1.5 becomes 1500 ms.
    ASSERT_EQ(parse({"-x", " /bin/sh  comprobar.sh tarea.s", "-X", "rechazar", "--comprobacion-cpu",
                     "1.5", "--comprobacion-tiempo", "4", "--comprobacion-memoria", "64M",
                     "--comprobacion-procesos", "8", "--comprobacion-salida", "1K",
                     "--comprobaciones", "3", "x.c"},
                    &given),
              0);
    EXPECT_EQ(given.check, (std::vector<std::string>{"/bin/sh", "comprobar.sh", "tarea.s"}));
    EXPECT_TRUE(given.check_refuses);
    EXPECT_EQ(given.check_limits.cpu, milliseconds(1500));
    EXPECT_EQ(given.check_limits.wall, milliseconds(4000));
    EXPECT_EQ(given.check_limits.memory, 64LL << 20);
    EXPECT_EQ(given.check_limits.processes, 8);
    EXPECT_EQ(given.check_limits.output, 1024);
    EXPECT_EQ(given.checks_at_once, 3);

    // A check of blanks alone names no program and is refused like an empty one. Zero is refused
    // for the processor time and for the checks at once; it does not lift the limit, as it does
    // for -q.
    const std::vector<std::vector<std::string>> refused = {
        {"-X", "nada", "x.c"},
        {"-x", "", "x.c"},
        {"-x", "   ", "x.c"},
        {"--comprobacion-cpu", "0", "x.c"},
        {"--comprobaciones", "0", "x.c"},
        {"--comprobacion-procesos", "-1", "x.c"},
        {"--comprobacion-memoria", "1T", "x.c"},
    };
    for (const std::vector<std::string>& args : refused) {
        ServerOptions options;
        EXPECT_EQ(parse(args, &options), -1) << args[0] << " " << args[1];
    }
}

TEST(ServerOptionsTest, CodesAndPausesComeFromLongOptionsAndAltasNamesOnlyTheRoster) {
    using std::chrono::milliseconds;
    ScratchFolder scratch;
    const std::string list = write_file(scratch / "lista", "A1\nB2\n");
    ServerOptions plain, roster, first_come, paused, issuing;
    ASSERT_EQ(parse({"x.c"}, &plain), 0);
    EXPECT_FALSE(codes_required(plain));
    EXPECT_EQ(plain.code_days, 14);
    EXPECT_EQ(plain.pauses.first, milliseconds(1000));
    EXPECT_EQ(plain.pauses.identifier_most, milliseconds(50000));
    EXPECT_EQ(plain.pauses.address_most, milliseconds(4000));
    // With no roster codes_required is false, with one it is true, and --libre beside the roster
    // makes it false again.
    ASSERT_EQ(parse({"-r", list, "x.c"}, &roster), 0);
    EXPECT_TRUE(codes_required(roster)) << "a roster asks for codes unless told otherwise";
    ASSERT_EQ(parse({"-r", list, "--libre", "x.c"}, &first_come), 0);
    EXPECT_FALSE(codes_required(first_come));
    ASSERT_EQ(parse({"--pausa", "0.5", "--pausa-maxima", "10", "--pausa-direccion", "2.25", "x.c"},
                    &paused),
              0);
    EXPECT_EQ(paused.pauses.first, milliseconds(500));
    EXPECT_EQ(paused.pauses.identifier_most, milliseconds(10000));
    EXPECT_EQ(paused.pauses.address_most, milliseconds(2250));
    // No file to hand in is named here: the word after --altas is read as an identifier, which has
    // to be on the roster, so B2 is taken and Z9 below is refused.
    ASSERT_EQ(parse({"-r", list, "--vigencia", "3", "--altas", "B2"}, &issuing), 0);
    EXPECT_TRUE(issuing.issuing);
    EXPECT_EQ(issuing.issued, std::vector<std::string>{"B2"});
    EXPECT_EQ(issuing.code_days, 3);

    // Only the first element names its type; the type of the braced ones after it is deduced from
    // that.
    for (const std::vector<std::string>& refused : {std::vector<std::string>{"--altas"},
                                                    {"-r", list, "--altas", "Z9"},
                                                    {"--vigencia", "0", "x.c"},
                                                    {"--vigencia", "367", "x.c"},
                                                    {"--pausa", "0", "x.c"},
                                                    {"--pausa-maxima", "x", "x.c"}}) {
        ServerOptions options;
        EXPECT_EQ(parse(refused, &options), -1) << refused[0] << " " << refused[1];
    }
}

TEST(ServerOptionsTest, ATitleIsUpTo120BytesThatTheStudentsSeeAsTheyAre) {
    struct Case {
        std::string title;
        bool taken;
    };
    // The limit is on bytes, so an accented letter uses two of the 120. A backslash is taken,
    // although printable would escape it. The blanks after \x9b and \xae keep the 2 and the d that
    // follow out of the hex escape.
    const Case cases[] = {
        {"Practica 1: ensamblador", true},
        {"Pr\u00e1ctica 2 \\ memoria", true}, // an accented letter, a backslash
        {std::string(120, 't'), true},
        {std::string(121, 't'), false},
        {"", false},
        {"uno\tdos", false},
        {"uno\x7f", false},
        {"uno\x1b[2J", false},
        {"uno \x9b 2J", false},          // a terminal's CSI as one byte
        {"uno \xc2\x9b 2J", false},      // and as U+009B
        {"uno \xe2\x80\xae dos", false}, // a right-to-left override
        {"uno \xff", false},             // no UTF-8
    };
    for (const Case& c : cases) {
        ServerOptions options;
        EXPECT_EQ(parse({"-T", c.title, "x.c"}, &options), c.taken ? 0 : -1) << c.title;
        if (c.taken) {
            EXPECT_EQ(options.title, c.title);
        }
    }
}
