// Servers of one course sharing their accounts (--cuentas): a password registered once for all,
// codes issued once and spent on any, failed checks counted together.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using Names = std::vector<std::string>;

// Each round sends one new identifier to both servers with two different passwords, then the
// hashes left on disk are counted, in the shared folder and in each server's own.
TEST(SharedAccountsTest, TwoServersRegisteringOneIdentifierAtOnceKeepOnePasswordForBoth) {
    ScratchFolder scratch;
    const std::string shared = scratch / "cuentas";
    ServerProcess first({"-d", scratch / "practica1", "--cuentas", shared, "x.c"});
    ServerProcess second({"-d", scratch / "practica2", "--cuentas", shared, "x.c"});
    ASSERT_NE(first.port(), 0) << first.report();
    ASSERT_NE(second.port(), 0) << second.report();
    constexpr int ROUNDS = 10;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string identifier = "R" + std::to_string(round);
        // Round 3 sets claveU3 against claveDos for R3. Were the two equal, a hash kept from
        // either server would fit both, and a split registration could pass unnoticed.
        const std::string passwords[2] = {"claveU" + std::to_string(round), "claveDos"};
        EXPECT_GE(register_at_once(first.port(), second.port(), identifier, passwords), 0);
    }
    Names names = folder_names(shared + "/.claves");
    // This entry lies among the hashes but belongs to no identifier; left in, it would make ten
    // rounds count as eleven names.
    std::erase(names, ".intentos");
    EXPECT_EQ(names.size(), static_cast<size_t>(ROUNDS)) << "one hash per identifier, for both";
    // The assignments' own password folders hold their receipts' keys, no hash.
    EXPECT_EQ(hashed_identifiers(scratch / "practica1"), Names{});
    EXPECT_EQ(hashed_identifiers(scratch / "practica2"), Names{});
}

TEST(SharedAccountsTest, ACodeIssuedOnceIsSpentOnEitherAndFailuresCountTogether) {
    ScratchFolder scratch;
    const std::string shared = scratch / "cuentas";
    const std::string list = write_file(scratch / "lista", "A1\nB2\n");
    const std::vector<std::string> pauses = {"--pausa", "0.4", "--pausa-maxima", "0.4"};
    // The two servers differ only in their storage folder, so whatever one knows of the other's
    // accounts comes through the shared folder. The assignment's file name goes last, after the
    // options.
    auto server_args = [&](const std::string& folder) {
        std::vector<std::string> args = {"-d", folder, "-r", list, "--cuentas", shared};
        args.insert(args.end(), pauses.begin(), pauses.end());
        args.push_back("x.c");
        return args;
    };
    ServerProcess first(server_args(scratch / "practica1"));
    ServerProcess second(server_args(scratch / "practica2"));
    ASSERT_NE(first.port(), 0) << first.report();
    ASSERT_NE(second.port(), 0) << second.report();

    ClientResult issued = run_server_command(
        {"-d", scratch / "practica1", "-r", list, "--cuentas", shared, "--altas", "A1"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    std::string identifier, code;
    std::istringstream line(issued.out);
    // The output is a name, a tab and a code: the first read stops at the tab, the second takes
    // the rest of the line.
    ASSERT_TRUE(std::getline(line, identifier, '\t') && std::getline(line, code));
    ASSERT_EQ(identifier, "A1");
    // Issued through one server's folder, spent on the other's server.
    WireClient enrolling(second.port());
    ASSERT_EQ(enrolling.sign_in("A1", code), OP_PASSWORD);
    ASSERT_EQ(enrolling.next_command(), OP_SET_PASSWORD) << enrolling.text;
    enrolling.answer(OP_SET_PASSWORD, "propia99");
    ASSERT_EQ(enrolling.next_command(), OP_SEND_FILE) << enrolling.text;
    WireClient returning(first.port());
    EXPECT_EQ(returning.sign_in("A1", "propia99"), OP_PASSWORD);
    // Being asked for the file at once, with no OP_SET_PASSWORD between, shows that the password
    // chosen on the second server already stands on the first.
    EXPECT_EQ(returning.next_command(), OP_SEND_FILE) << returning.text;

    // Four wrong passwords on one server, the fifth on the other: held, as on one server.
    for (int wrong = 1; wrong < 5; ++wrong) {
        WireClient guess(first.port());
        guess.sign_in("A1", "mala" + std::to_string(wrong));
        // Waiting for the 0 lets each attempt end before the next one starts, so four failures
        // stand before the fifth is sent.
        EXPECT_EQ(guess.next_command(), 0);
    }
    WireClient fifth(second.port());
    fifth.sign_in("A1", "mala5");
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(fifth.next_command(), 0);
    // The 400 milliseconds are the 0.4 seconds given to both pause options above.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
    // The second server reports five failures though only one reached it; the other four were made
    // on the first.
    EXPECT_TRUE(second.wait_report("A1: 5 fallos de password seguidos"));
}

} // namespace
