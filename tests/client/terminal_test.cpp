// The password commands with the real client under a pseudo-terminal: the prompts and the
// entries go through the terminal, with echo off while a password is typed.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Runs both password commands in one session, so echo has to be restored after the first. Input is
// typed only once its prompt has appeared, which keeps the test in step with the client.
TEST(TerminalTest, PasswordsAreReadFromTheTerminalWithoutEcho) {
    ScriptedServer server;
    ClientProcess client(server_args(server), {.use_terminal = true});
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(client.terminal_echoes());

    server.send(header_bytes(OP_SET_PASSWORD, 0));
    ASSERT_TRUE(client.wait_terminal("Se va a establecer password."));
    ASSERT_TRUE(client.wait_terminal("Password: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type("Tr0ub4dor&3\n");
    ASSERT_TRUE(client.wait_terminal("Repita el password tecleado anteriormente: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type("Tr0ub4dor&3\n");
    // The typed entry has 11 characters, but only the first 8 are sent, and the header announces
    // 8, not 11.
    EXPECT_EQ(server.receive(HEADER_SIZE + PASSWORD_MAX),
              header_bytes(OP_SET_PASSWORD, PASSWORD_MAX) + "Tr0ub4do");
    EXPECT_TRUE(client.terminal_echoes());

    server.send(header_bytes(OP_PASSWORD, 0));
    ASSERT_TRUE(client.wait_terminal("Password: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type("hunter2\n");
    // Seven characters are under the limit, so they go out whole and unpadded after a single
    // prompt.
    EXPECT_EQ(server.receive(HEADER_SIZE + 7), header_bytes(OP_PASSWORD, 7) + "hunter2");
    EXPECT_TRUE(client.terminal_echoes());

    server.send(header_bytes(OP_CLOSE, 0));
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    // The exact match also shows that the prompts did not go to standard output.
    EXPECT_EQ(result.out, "Cerrando la conexion\n");
    EXPECT_EQ(result.err, "");
    // Searching for a short prefix also catches an entry that was echoed only in part.
    EXPECT_EQ(result.terminal.find("Tr0ub"), std::string::npos) << result.terminal;
    EXPECT_EQ(result.terminal.find("hunter"), std::string::npos) << result.terminal;
}

} // namespace
