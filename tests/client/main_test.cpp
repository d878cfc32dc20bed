// Start-up of the real client with one of its standard descriptors closed: the connection never
// takes the place of one, so nothing of the server's stream is read as typed input and nothing
// meant for the screen or for standard error reaches the server.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

namespace {

constexpr int CLIENT_TIME_LIMIT_MS = 60000;

const std::string PROMPT = "Introduzca su identificador (Num. matricula): ";
const std::string TEXT = "texto del servidor\n";
const std::string IDENTIFIER = "20417";

struct ClosedCase {
    const char* name;
    int closed;
    std::string input;    // standard input, when it is open
    bool server_hangs_up; // the session ends by the server closing, not by OP_CLOSE
    std::string out;      // standard output, when it is open
    std::string err;      // standard error, when it is open
    bool identifier_sent; // the wire holds the identifier's answer (else nothing)
    int status;
};

TEST(MainTest, ClosedStandardDescriptorIsNeverTheConnection) {
    const std::string closing = "Cerrando la conexion\n";
    const ClosedCase cases[] = {
        {"standard input", 0, "", false, PROMPT + "Identificador no valido\n", "", false, 1},
        {"standard output", 1, IDENTIFIER + "\n", false, "", "", true, 0},
        {"standard error", 2, IDENTIFIER + "\n", false, PROMPT + TEXT + closing, "", true, 0},
        {"standard error, the server hangs up", 2, IDENTIFIER + "\n", true, PROMPT + TEXT, "", true,
         1},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ClientProcess client(server_args(server),
                             {.stdin_data = c.input, .closed_descriptor = c.closed});
        ASSERT_TRUE(server.accept(CLIENT_TIME_LIMIT_MS));
        server.send(header_bytes(OP_IDENTIFIER, 0) + message(OP_DATA, TEXT));
        if (c.server_hangs_up)
            shutdown(server.connection(), SHUT_WR);
        else
            server.send(header_bytes(OP_CLOSE, 0));
        std::string wire = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
        ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(wire, c.identifier_sent ? message(OP_IDENTIFIER, IDENTIFIER) : "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
