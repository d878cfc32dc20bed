// Password guessing against the real server: after a few wrong passwords in a row, each further
// one is held back, across a restart, and the right password still signs in.
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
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

// A session held in its pause ends at the server's stop with the stopping server's text, as one
// stopped at any other moment: the stop never waits for the pause.
TEST(GuessingTest, AStopEndsASessionHeldInItsPauseWithTheStoppingText) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    ServerProcess server(
        {"-d", store, "-g", "1", "--pausa", "300", "--pausa-maxima", "300", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    Clock::duration took{};
    ASSERT_EQ(try_password(server.port(), "A1", "propia99", &took), OP_SEND_FILE);
    for (int wrong = 1; wrong < 5; ++wrong)
        EXPECT_EQ(try_password(server.port(), "A1", "mala" + std::to_string(wrong), &took), 0);
    // The fifth in a row is counted on disk, then held for its pause.
    WireClient held(server.port());
    ASSERT_EQ(held.next_command(), OP_IDENTIFIER);
    held.answer(OP_IDENTIFIER, "A1");
    held.answer(held.next_command(), "mala5");
    ASSERT_TRUE(wait_until([&] {
        return read_file(store + "/.claves/.intentos").find("i A1 5 ") != std::string::npos;
    })) << read_file(store + "/.claves/.intentos");
    server.send_signal(SIGTERM);
    EXPECT_EQ(held.next_command(), 0);
    EXPECT_NE(held.text.find("\n\a\aEl servidor se esta deteniendo; la entrega no se ha "
                             "completado. Vuelva a intentarlo mas tarde.\n"),
              std::string::npos)
        << held.text;
    held.hang_up();
    EXPECT_EQ(server.wait_exit(), 0) << server.report();
    EXPECT_NE(server.report().find("A1: servidor detenido en el password"), std::string::npos)
        << server.report();
}

} // namespace
