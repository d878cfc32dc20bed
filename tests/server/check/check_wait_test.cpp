// A session whose check waits for its turn or runs: the server's stop ends it at once with the
// stopping server's text, and the student's hang-up ends it too, each stopping the check or
// giving up its place in the queue for the next student, with nothing stored.
#include "support/client_runner.h"
#include "support/descendants.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

// What a stopping server tells a student whose hand-in it did not complete.
constexpr const char* STOP_TEXT = "\n\a\aEl servidor se esta deteniendo; la entrega no se ha "
                                  "completado. Vuelva a intentarlo mas tarde.\n";

// The server's arguments for checks that run the submitted tarea.s, one at a time, with a wall
// time and a session time that outlast any wait of the test; extra come first.
std::vector<std::string> one_check_at_a_time(const std::string& store,
                                             std::vector<std::string> extra = {}) {
    for (const char* word : {"-d", store.c_str(), "-t", "600", "-x", "/bin/sh tarea.s",
                             "--comprobacion-tiempo", "500", "--comprobaciones", "1", "tarea.s"})
        extra.push_back(word);
    return extra;
}

// Starts the real client as the new identifier, handing in tarea.s with content from a folder of
// its own in scratch, and sets its password on the terminal; the client is left to go on.
std::unique_ptr<ClientProcess> start_hand_in(int port, const ScratchFolder& scratch,
                                             const std::string& identifier,
                                             const std::string& content) {
    const std::string folder = scratch / identifier;
    write_file(folder + "/tarea.s", content);
    auto client = std::make_unique<ClientProcess>(
        std::vector<std::string>{"-p", std::to_string(port), "-s", "127.0.0.1"},
        ClientOptions{.stdin_data = identifier + "\n\n\n",
                      .use_terminal = true,
                      .working_directory = folder});
    EXPECT_TRUE(type_new_password(client.get(), "Secre7o!")) << identifier;
    return client;
}

// Returns true once the server's report holds text, wherever it comes among the lines that
// others waited for.
bool reported(ServerProcess& server, const std::string& text) {
    return wait_until([&] { return server.report().find(text) != std::string::npos; });
}

// Returns true when none of pids runs any more.
bool all_ended(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (process_running(pid))
            return false;
    return true;
}

// Expects that the store holds no version of identifier and no staging folder of anyone's.
void expect_nothing_stored(const std::string& store, const std::string& identifier) {
    EXPECT_FALSE(std::filesystem::exists(store + "/" + identifier + "/0001")) << identifier;
    EXPECT_TRUE(wait_until([&] { return hidden_leftovers(store).empty(); })) << identifier;
}

} // namespace

TEST(CheckWaitTest, AStopEndsARunningAndAQueuedCheckAtOnceWithTheStoppingText) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    ServerProcess server(one_check_at_a_time(store, {"-g", "1"}));
    ASSERT_NE(server.port(), 0) << server.report();
    auto running = start_hand_in(server.port(), scratch, "S1", "sleep 1000\n");
    ASSERT_TRUE(server.wait_report("S1: comprobacion empezada")) << server.report();
    auto queued = start_hand_in(server.port(), scratch, "S2", "exit 0\n");
    ASSERT_TRUE(queued->wait_stdout("es la 1 de la cola")) << server.report();
    // The sessions and the running check's sandbox.
    std::vector<pid_t> started = descendants(server.pid());
    server.send_signal(SIGTERM);
    for (auto* client : {running.get(), queued.get()}) {
        ClientResult result = client->wait();
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.out.find(STOP_TEXT), std::string::npos) << result.out << result.err;
    }
    EXPECT_EQ(server.wait_exit(), 0) << server.report();
    EXPECT_TRUE(wait_until([&] { return all_ended(started); })) << "left running";
    for (const char* identifier : {"S1", "S2"}) {
        EXPECT_NE(server.report().find(std::string(identifier) +
                                       ": servidor detenido en la comprobacion"),
                  std::string::npos)
            << server.report();
        expect_nothing_stored(store, identifier);
    }
    EXPECT_NE(server.report().find("S1: comprobacion no superada: fin de su sesion"),
              std::string::npos)
        << server.report();
}

TEST(CheckWaitTest, AStudentWhoHangsUpStopsTheirCheckOrGivesUpTheirPlaceToTheNext) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    ServerProcess server(one_check_at_a_time(store));
    ASSERT_NE(server.port(), 0) << server.report();
    auto running = start_hand_in(server.port(), scratch, "K1", "sleep 1000\n");
    ASSERT_TRUE(server.wait_report("K1: comprobacion empezada")) << server.report();
    auto first = start_hand_in(server.port(), scratch, "K2", "sleep 1000\n");
    ASSERT_TRUE(first->wait_stdout("es la 1 de la cola")) << server.report();
    auto second = start_hand_in(server.port(), scratch, "K3", "exit 0\n");
    ASSERT_TRUE(second->wait_stdout("es la 2 de la cola")) << server.report();

    // The first in the queue leaves: the second takes its place.
    kill(first->pid(), SIGKILL);
    first->wait();
    EXPECT_TRUE(reported(server, "K2: conexion perdida en la comprobacion")) << server.report();
    EXPECT_TRUE(second->wait_stdout("es la 1 de la cola")) << server.report();
    // The student whose check runs leaves: the check stops, and the next one's starts.
    kill(running->pid(), SIGKILL);
    running->wait();
    EXPECT_TRUE(reported(server, "K1: conexion perdida en la comprobacion")) << server.report();
    EXPECT_TRUE(reported(server, "K1: comprobacion no superada: fin de su sesion"))
        << server.report();
    EXPECT_TRUE(reported(server, "K3: comprobacion empezada")) << server.report();
    ClientResult result = second->wait();
    EXPECT_EQ(result.status, 0) << result.out << server.report();
    EXPECT_NE(result.out.find("Comprobacion superada ("), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nEntrega registrada como version 0001.\n"), std::string::npos)
        << result.out;

    EXPECT_TRUE(wait_until([&] { return descendants(server.pid()).empty(); })) << "left running";
    for (const char* identifier : {"K1", "K2"})
        expect_nothing_stored(store, identifier);
}

TEST(CheckWaitTest, BytesSentDuringTheCheckWaitForTheNextAnswerAndAHangUpStillEndsIt) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    ServerProcess server(one_check_at_a_time(store));
    ASSERT_NE(server.port(), 0) << server.report();
    struct Case {
        const char* identifier;
        bool hangs_up; // after its bytes; otherwise the check ends and the bytes are the answer
    };
    for (const Case& c : {Case{"W1", true}, Case{"W2", false}}) {
        SCOPED_TRACE(c.identifier);
        WireClient client(server.port());
        client.sign_in(c.identifier, "clave1");
        ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
        client.upload(c.hangs_up ? "sleep 1000\n" : "exit 0\n");
        ASSERT_TRUE(server.wait_report(std::string(c.identifier) + ": comprobacion empezada"))
            << server.report();
        // Not asked for anything: a header of the comment's answer, then more than a line.
        std::string bytes = std::string(1, static_cast<char>(OP_READ_LINE)) + "\x7f\xff\xff\xff";
        bytes += std::string(64 * 1024, 'x');
        client.send_raw(bytes);
        if (c.hangs_up) {
            client.hang_up();
            EXPECT_TRUE(reported(server, std::string(c.identifier) +
                                             ": conexion perdida en la comprobacion"))
                << server.report();
            EXPECT_TRUE(reported(server, "W1: comprobacion no superada: fin de su sesion"))
                << server.report();
            continue;
        }
        // The check's verdict comes, then the comment's question, whose answer the bytes are.
        ASSERT_EQ(client.next_command(), OP_READ_LINE) << client.text;
        EXPECT_NE(client.text.find("Comprobacion superada ("), std::string::npos) << client.text;
        EXPECT_EQ(client.next_command(), 0) << client.text;
        EXPECT_NE(client.text.find("Comentario no valido. La entrega no se ha guardado."),
                  std::string::npos)
            << client.text;
    }
    EXPECT_TRUE(wait_until([&] { return descendants(server.pid()).empty(); })) << "left running";
    for (const char* identifier : {"W1", "W2"})
        expect_nothing_stored(store, identifier);
}
