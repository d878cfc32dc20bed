// The keeper's bound on password guessing: counts that survive a restart, a success that clears
// an identifier's, pauses that grow after the free failures, one check of an identifier at a
// time.
#include "server/store/guesses.h"
#include "support/memory_disk.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

const std::string ROOT = "almacen";
const auto ALWAYS = [] { return true; };

// Checks identifier from address once, matched or not. Returns how long the check took.
milliseconds check(Guesses* guesses, const std::string& identifier, const std::string& address,
                   bool matched, const GuessPauses& pauses = {}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(guesses->begin_check(identifier, address, pauses, ALWAYS));
    int address_failures = 0;
    guesses->end_check(identifier, address, matched, pauses, ALWAYS, &address_failures);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(GuessesTest, CountsSurviveARestartAndASuccessClearsOnlyTheIdentifiers) {
    MemoryDisk disk{ROOT};
    {
        Guesses before;
        ASSERT_EQ(before.keep_on(disk, ROOT), 0);
        for (int i = 0; i < 3; ++i)
            check(&before, "A1", "192.0.2.1", false);
        check(&before, "B2", "192.0.2.1", false);
    }
    Guesses after;
    ASSERT_EQ(after.keep_on(disk, ROOT), 0);
    EXPECT_EQ(after.identifier_failures("A1"), 3);
    EXPECT_EQ(after.identifier_failures("B2"), 1);
    EXPECT_EQ(after.address_failures("192.0.2.1"), 4);
    check(&after, "A1", "192.0.2.9", true);
    Guesses again;
    ASSERT_EQ(again.keep_on(disk, ROOT), 0);
    EXPECT_EQ(again.identifier_failures("A1"), 0);
    EXPECT_EQ(again.identifier_failures("B2"), 1);
    EXPECT_EQ(again.address_failures("192.0.2.1"), 4) << "an address's count is not cleared";

    // A file that is not the keeper's is read for what it holds of counts, and no more.
    ASSERT_EQ(disk.unlink(ROOT + "/.claves/.intentos"), 0);
    int handle = disk.create_file(ROOT + "/.claves/.intentos");
    std::string junk = "i C3 7 0\nx y z\ni D4 -2 0\n" + std::string(200, 'q') + "\na 10.0.0.1 2 " +
                       std::to_string(time(nullptr)) + "\n";
    struct iovec piece = {junk.data(), junk.size()};
    ASSERT_EQ(disk.write(handle, &piece, 1), 0);
    disk.close(handle);
    Guesses read;
    ASSERT_EQ(read.keep_on(disk, ROOT), 0);
    EXPECT_EQ(read.identifier_failures("C3"), 0) << "a count a day old is forgotten";
    EXPECT_EQ(read.identifier_failures("D4"), 0);
    EXPECT_EQ(read.address_failures("10.0.0.1"), 2);
}

TEST(GuessesTest, PausesDoubleFromTheFirstBeyondTheFreeFailuresUpToTheMost) {
    struct Case {
        int failures;
        long pause_ms;
    };
    for (const Case& c : {Case{0, 0}, Case{4, 0}, Case{5, 1000}, Case{6, 2000}, Case{8, 8000},
                          Case{10, 32000}, Case{11, 45000}, Case{1000000, 45000}})
        EXPECT_EQ(guess_pause(c.failures, 5, milliseconds(1000), milliseconds(45000)).count(),
                  c.pause_ms)
            << c.failures;
}

TEST(GuessesTest, AFailureBeyondTheFreeOnesHoldsTheTurnAndChecksOfOneIdentifierNeverOverlap) {
    const GuessPauses pauses{milliseconds(40), milliseconds(80), milliseconds(10)};
    Guesses guesses;
    for (int i = 0; i < FREE_IDENTIFIER_FAILURES - 1; ++i)
        check(&guesses, "A1", "192.0.2.1", false, pauses);
    // The fifth failure in a row, and those after it, hold the turn: never less than the pause.
    EXPECT_GE(check(&guesses, "A1", "192.0.2.1", false, pauses), milliseconds(40));
    EXPECT_GE(check(&guesses, "A1", "192.0.2.2", false, pauses), milliseconds(80));
    // The hold ends with the session: a check whose session has gone gives its turn up.
    EXPECT_TRUE(guesses.begin_check("A1", "192.0.2.1", pauses, ALWAYS));
    int address_failures = 0;
    auto start = std::chrono::steady_clock::now();
    guesses.end_check(
        "A1", "192.0.2.1", false, GuessPauses{milliseconds(60000)}, [] { return false; },
        &address_failures);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < 4; ++t)
        guessers.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(
                    guesses.begin_check("A1", "192.0.2." + std::to_string(t), pauses, ALWAYS));
                // Counted with the turn held a while, and the most kept without losing a rise.
                int now_inside = ++inside;
                for (int seen = most.load(); now_inside > seen;)
                    if (most.compare_exchange_weak(seen, now_inside))
                        break;
                std::this_thread::yield();
                --inside;
                int failures = 0;
                guesses.end_check("A1", "192.0.2." + std::to_string(t), false, pauses, ALWAYS,
                                  &failures);
            }
        });
    for (std::thread& guesser : guessers)
        guesser.join();
    EXPECT_EQ(most.load(), 1);
    // A success clears the count at once.
    check(&guesses, "A1", "192.0.2.9", true, pauses);
    EXPECT_EQ(guesses.identifier_failures("A1"), 0);
    check(&guesses, "A1", "192.0.2.9", false, pauses);
    EXPECT_EQ(guesses.identifier_failures("A1"), 1) << "the count starts again from the success";
}

TEST(GuessesTest, TheTurnGoesToTheCleanestAddressTheLatestComeOfThemFirst) {
    const GuessPauses none{milliseconds(1), milliseconds(1), milliseconds(1)};
    Guesses guesses;
    for (const char* other : {"X1", "X2", "X3"})
        check(&guesses, other, "192.0.2.66", false, none);
    ASSERT_TRUE(guesses.begin_check("A1", "192.0.2.1", none, ALWAYS));
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread> waiters;
    // Each waiter tells when it waits (its session is asked whether it lives), then records
    // when it got the turn and gives it up at once.
    auto wait_for_turn = [&](const std::string& address) {
        auto waiting = std::make_shared<std::atomic<bool>>(false);
        waiters.emplace_back([&, address, waiting] {
            auto alive = [waiting] {
                *waiting = true;
                return true;
            };
            ASSERT_TRUE(guesses.begin_check("A1", address, none, alive));
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(address);
            }
            int failures = 0;
            guesses.end_check("A1", address, true, none, ALWAYS, &failures);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!*waiting && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(*waiting) << address;
    };
    wait_for_turn("192.0.2.66"); // the guesser's address, with 3 failures
    wait_for_turn("192.0.2.10"); // a clean one
    wait_for_turn("192.0.2.11"); // a clean one, come last
    int failures = 0;
    guesses.end_check("A1", "192.0.2.1", true, none, ALWAYS, &failures);
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.11", "192.0.2.10", "192.0.2.66"}));
}

} // namespace
