// Password guessing against the real server: after a few wrong passwords in a row, each further
// one is held back, across a restart, and the right password still signs in.
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Answers identifier and then password, and waits for the server's next command. Returns it, and
// sets took to the time from the password to it.
unsigned char try_password(int port, const std::string& identifier, const std::string& password,
                           Clock::duration* took) {
    WireClient client(port);
    EXPECT_EQ(client.next_command(), OP_IDENTIFIER);
    client.answer(OP_IDENTIFIER, identifier);
    unsigned char asked = client.next_command();
    Clock::time_point sent = Clock::now();
    client.answer(asked, password);
    unsigned char next = client.next_command();
    *took = Clock::now() - sent;
    return next;
}

TEST(GuessingTest, WrongPasswordsBeyondTheFreeOnesAreHeldBackAcrossARestart) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    const std::vector<std::string> args = {"-d",  store,    "--pausa", "0.4", "--pausa-maxima",
                                           "0.8", "tarea.s"};
    Clock::duration took{};
    {
        ServerProcess server(args);
        ASSERT_NE(server.port(), 0) << server.report();
        ASSERT_EQ(try_password(server.port(), "A1", "propia99", &took), OP_SEND_FILE);
        for (int wrong = 1; wrong < 5; ++wrong)
            EXPECT_EQ(try_password(server.port(), "A1", "mala" + std::to_string(wrong), &took), 0);
        // The fifth in a row is held for the first pause before its answer.
        EXPECT_EQ(try_password(server.port(), "A1", "mala5", &took), 0);
        EXPECT_GE(took, std::chrono::milliseconds(400));
        EXPECT_TRUE(server.wait_report("A1: 5 fallos de password seguidos"));
    }
    ServerProcess restarted(args);
    ASSERT_NE(restarted.port(), 0) << restarted.report();
    EXPECT_EQ(try_password(restarted.port(), "A1", "mala6", &took), 0);
    EXPECT_GE(took, std::chrono::milliseconds(800)) << "the count survives the restart";
    // The right password is never held back, and clears the count.
    EXPECT_EQ(try_password(restarted.port(), "A1", "propia99", &took), OP_SEND_FILE);
    EXPECT_EQ(try_password(restarted.port(), "A1", "mala7", &took), 0);
    EXPECT_EQ(restarted.report().find("fallos de password seguidos"), std::string::npos)
        << "one line for a burst, none for a single failure\n"
        << restarted.report();
}

} // namespace
