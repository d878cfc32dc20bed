// Secrets: in a whole session under a real terminal, the typed passwords reach the server and
// nowhere else: not standard output, not standard error, not the redirected file, not the
// terminal's echo.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

namespace {

constexpr int CLIENT_TIME_LIMIT_MS = 30000;

TEST(SecretsTest, TypedPasswordsAppearNowhereButOnTheWire) {
    const std::string new_password = "Secreto9XYZ"; // longer than what is sent
    const std::string password = "OtraClave77";
    ScratchFolder folder;

    ScriptedServer server;
    ClientProcess client(server_args(server), {.stdin_data = "20417\nrecibo.txt\ncomentario\n",
                                               .use_terminal = true,
                                               .working_directory = folder.path()});
    ASSERT_TRUE(server.accept());
    // The password dialogues run while output is redirected, so their notices land in the file.
    server.send(header_bytes(OP_IDENTIFIER, 0) + header_bytes(OP_REDIRECT_OUTPUT, 0) +
                message(OP_DATA, "Recibo\n") + header_bytes(OP_SET_PASSWORD, 0) +
                header_bytes(OP_RESTORE_OUTPUT, 0) + header_bytes(OP_PASSWORD, 0) +
                header_bytes(OP_READ_LINE, 0) + message(OP_DATA, "Fin\n") +
                header_bytes(OP_CLOSE, 0));

    // A mismatch first, so that a refused entry is exercised too.
    ASSERT_TRUE(client.wait_terminal("Password: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type(new_password + "\n");
    ASSERT_TRUE(client.wait_terminal("Repita el password tecleado anteriormente: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type(new_password + "0\n");
    ASSERT_TRUE(client.wait_terminal("Password: "));
    client.type(new_password + "\n");
    ASSERT_TRUE(client.wait_terminal("Repita el password tecleado anteriormente: "));
    client.type(new_password + "\n");
    ASSERT_TRUE(client.wait_terminal("Password: "));
    EXPECT_FALSE(client.terminal_echoes());
    client.type(password + "\n");

    shutdown(server.connection(), SHUT_WR);
    std::string answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
    std::string redirected = read_file(folder / "recibo.txt");

    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The passwords were really typed and taken: their first 8 bytes went to the server.
    EXPECT_EQ(answers, header_bytes(OP_IDENTIFIER, 5) + "20417" + header_bytes(OP_SET_PASSWORD, 8) +
                           new_password.substr(0, 8) + header_bytes(OP_PASSWORD, 8) +
                           password.substr(0, 8) + header_bytes(OP_READ_LINE, 10) + "comentario");
    EXPECT_NE(redirected.find("Passwords no coinciden\n"), std::string::npos) << redirected;
    // Not a single distinctive piece of either password shows anywhere the user or a log sees.
    for (const std::string& secret : {new_password, password}) {
        for (const std::string& piece : {secret, secret.substr(0, 8), secret.substr(3, 5)}) {
            EXPECT_EQ(result.out.find(piece), std::string::npos) << piece;
            EXPECT_EQ(result.err.find(piece), std::string::npos) << piece;
            EXPECT_EQ(result.terminal.find(piece), std::string::npos) << piece;
            EXPECT_EQ(redirected.find(piece), std::string::npos) << piece;
        }
    }
}

} // namespace
