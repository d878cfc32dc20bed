// The server vanishing at every byte of a whole recorded session: the client must end with
// status 1 each time (0 only for the whole stream), promptly, never by a signal, and what it sent
// must be the start of what the whole session sends.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t UPLOAD_SIZE = 10000;
constexpr int CLIENT_TIME_LIMIT_MS = 30000;

// How the scripted server leaves after its prefix.
enum class Leaving {
    HalfClose, // ends its sending side and reads the client's answers until the client closes
    FullClose, // closes the connection at once, unread answers and all
};

struct Session {
    std::string console;       // standard input, passwords included
    std::string server_stream; // every byte the server sends
    std::string upload;        // the content of the uploaded file
    std::string client_stream; // every byte the client sends in the whole session
};

Session recorded_session() {
    Session session;
    session.console = "20417\nsecreto\nsecreto\ncomentario\nrecibo.txt\n";
    for (size_t i = 0; i < UPLOAD_SIZE; ++i)
        session.upload += static_cast<char>((i * 7 + 3) % 251);
    session.server_stream = header_bytes(OP_IDENTIFIER, 0) + header_bytes(OP_SET_PASSWORD, 0) +
                            header_bytes(OP_READ_LINE, 0) + message(OP_DATA, "Bienvenido\n") +
                            header_bytes(OP_REDIRECT_OUTPUT, 0) + message(OP_DATA, "Recibo\n") +
                            header_bytes(OP_RESTORE_OUTPUT, 0) +
                            message(OP_SEND_FILE, "tarea.bin") + header_bytes(OP_CLOSE, 0);
    session.client_stream = message(OP_IDENTIFIER, "20417") + message(OP_SET_PASSWORD, "secreto") +
                            message(OP_READ_LINE, "comentario") + upload_messages(session.upload);
    return session;
}

struct Outcome {
    ClientResult result;
    std::string received; // what the client sent
};

// Runs the client against a server that sends the first length bytes of the stream and leaves.
Outcome run_prefix(const Session& session, size_t length, Leaving leaving) {
    ScratchFolder folder;
    write_file(folder / "tarea.bin", session.upload);
    ScriptedServer server;
    ClientProcess client(server_args(server),
                         {.stdin_data = session.console, .working_directory = folder.path()});
    Outcome outcome;
    if (!server.accept()) {
        outcome.result = client.wait(CLIENT_TIME_LIMIT_MS);
        return outcome;
    }
    server.send(session.server_stream.substr(0, length));
    if (leaving == Leaving::HalfClose) {
        shutdown(server.connection(), SHUT_WR);
        outcome.received = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    }
    server.close_connection();
    outcome.result = client.wait(CLIENT_TIME_LIMIT_MS);
    return outcome;
}

// Runs every prefix length 0..size on a few threads. Returns the outcomes by length.
std::vector<Outcome> run_every_prefix(const Session& session, Leaving leaving) {
    size_t total = session.server_stream.size();
    std::vector<Outcome> outcomes(total + 1);
    std::atomic<size_t> next{0};
    unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back([&] {
            for (size_t length; (length = next++) <= total;)
                outcomes[length] = run_prefix(session, length, leaving);
        });
    for (auto& worker : pool)
        worker.join();
    return outcomes;
}

class DisconnectTest : public ::testing::TestWithParam<Leaving> {};

TEST_P(DisconnectTest, EveryPrefixOfTheSessionEndsWithStatusOne) {
    Session session = recorded_session();
    std::vector<Outcome> outcomes = run_every_prefix(session, GetParam());
    size_t total = session.server_stream.size();
    for (size_t length = 0; length <= total; ++length) {
        const ClientResult& result = outcomes[length].result;
        SCOPED_TRACE("prefix of " + std::to_string(length) + " of " + std::to_string(total) +
                     " bytes; stdout: " + result.out + " stderr: " + result.err);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        // A server that closes at once after the whole stream may or may not have taken the
        // upload before it went: either status is honest then.
        bool either = length == total && GetParam() == Leaving::FullClose;
        if (either) {
            EXPECT_LE(result.status, 1);
        } else {
            EXPECT_EQ(result.status, length == total ? 0 : 1);
        }
        if (GetParam() == Leaving::HalfClose) {
            // Whatever left the client is the start of the whole session's answers, never
            // anything else; the whole stream gets all of them.
            const std::string& received = outcomes[length].received;
            EXPECT_EQ(received, session.client_stream.substr(0, received.size()));
            if (length == total) {
                EXPECT_EQ(received, session.client_stream);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ServerLeaving, DisconnectTest,
                         ::testing::Values(Leaving::HalfClose, Leaving::FullClose),
                         [](const auto& info) {
                             return info.param == Leaving::HalfClose ? std::string("HalfClose")
                                                                     : std::string("FullClose");
                         });

} // namespace
