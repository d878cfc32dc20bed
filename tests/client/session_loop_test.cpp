// The session loop against a scripted server: dispatch, ignored opcodes, close, failures.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Runs the client as a process against a socket whose bytes the test chooses, then judges it by
// exit status, printed text and what it sent back. The server is created first because the
// client's arguments come from it, and accept() must succeed before anything is sent. A close
// command ends the session with status 0 and a notice; a session that ends without one gives
// status 1.
TEST(SessionTest, CloseWithNonZeroLengthEndsWithStatusZero) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    // No payload follows the announced 12345 bytes, so a client that tried to read them would not
    // close here.
    server.send(header_bytes(OP_CLOSE, 12345));
    EXPECT_TRUE(server.client_closed());
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Cerrando la conexion\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(server.received(), "");
}

TEST(SessionTest, OpcodesOutsideTheTableAreIgnored) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    std::string script;
    script += header_bytes(0, 0);
    // With opcode 0 this makes 247 headers. The counter is an int because an unsigned char would
    // wrap from 255 to 0 and never end the loop.
    for (int opcode = 10; opcode <= 255; ++opcode)
        script += header_bytes(static_cast<unsigned char>(opcode), -1);
    script += header_bytes(OP_CLOSE, 0);
    server.send(script);
    EXPECT_TRUE(server.client_closed());
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Cerrando la conexion\n");
    EXPECT_EQ(server.received(), "");
}

TEST(SessionTest, BytesBehindAnIgnoredHeaderAreReadAsTheNextHeader) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    // Opcode 200 "carries" 5 bytes that are in fact a close command.
    server.send(header_bytes(200, 5) + header_bytes(OP_CLOSE, 0));
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    // Skipping the 5 announced bytes would swallow the close command, and this notice would not be
    // printed.
    EXPECT_EQ(result.out, "Cerrando la conexion\n");
}

TEST(SessionTest, ServerClosingAtOnceEndsWithStatusOne) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    server.close_connection();
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // rfind from position 0 matches only at the very start, so nothing may precede the message;
    // the error text after it is left open.
    EXPECT_EQ(result.err.rfind("CLIENTE falla al obtener el comando: ", 0), 0u) << result.err;
}

TEST(SessionTest, ConnectionEndingMidHeaderEndsWithStatusOne) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    // Four bytes of a close command: the header is incomplete and must not be dispatched.
    server.send(header_bytes(OP_CLOSE, 0).substr(0, 4));
    server.close_connection();
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("CLIENTE falla al obtener el comando: "), std::string::npos);
}

TEST(SessionTest, HeaderSplitIntoSingleBytesIsReassembled) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    std::string close_command = header_bytes(OP_CLOSE, 0);
    for (char byte : close_command) {
        server.send(std::string(1, byte));
        // The pause makes it likely that each byte arrives alone; without it TCP could deliver all
        // five together.
        usleep(20000);
    }
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Cerrando la conexion\n");
}

TEST(SessionTest, NothingListeningReportsTheFailedConnect) {
    int port;
    {
        // The inner scope destroys the server, leaving a port number that was just in use and has
        // no listener.
        ScriptedServer closed_again;
        port = closed_again.port();
    }
    ClientResult result = run_client({"-p", std::to_string(port), "-s", "127.0.0.1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "CLIENT intentando conectarse al socket \n");
    EXPECT_EQ(result.err, "NO se conecta: Connection refused\n");
}

TEST(SessionTest, WriteToAClosedConnectionEndsWithStatusOneNotASignal) {
    ScriptedServer server;
    ClientProcess client(server_args(server), {.stdin_data = std::string(1 << 20, 'x') + "\n"});
    ASSERT_TRUE(server.accept());
    // Ask for a line, then vanish: the client's answers must fail without SIGPIPE.
    server.send(header_bytes(OP_READ_LINE, 0) + header_bytes(OP_READ_LINE, 0) +
                header_bytes(OP_READ_LINE, 0));
    // A first write after the peer closes can still succeed locally, and the reset it provokes
    // fails a later one, so several queued commands matter.
    server.close_connection();
    ClientResult result = client.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
}
