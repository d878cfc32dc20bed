// The server against hostile clients: connections that trickle a byte a second, floods of
// connections that open and close, and lengths outside every range at every step of the
// dialogue. Through all of it the server keeps serving a real student, who hands in with the
// real client at a terminal.
#include "protocol/message.h"
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The password of the real student.
const std::string PASSWORD = "Clave7!x";

// What a connection received until the server closed it.
struct Ending {
    std::string bytes;
    bool closed = false;
};

// Reads every connection until the server closes it or (when marker is given) until what it
// received holds marker, all within timeout_ms. Returns what each received, in order.
std::vector<Ending> read_until(const std::vector<int>& connections, int timeout_ms,
                               const std::string& marker = "") {
    std::vector<Ending> endings(connections.size());
    std::vector<struct pollfd> open;
    for (int connection : connections)
        open.push_back({connection, POLLIN, 0});
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t left = connections.size();
    while (left > 0 && Clock::now() < deadline) {
        if (poll(open.data(), open.size(), 100) < 0)
            break;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = recv(open[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                endings[i].bytes.append(buffer, static_cast<size_t>(got));
                if (!marker.empty() && endings[i].bytes.find(marker) != std::string::npos) {
                    open[i].fd = -1;
                    --left;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                endings[i].closed = true;
                open[i].fd = -1;
                --left;
            }
        }
    }
    return endings;
}

// Reads every connection until the server closes it, all within timeout_ms. Closes them and
// returns what each received, in order.
std::vector<Ending> read_to_end(const std::vector<int>& connections, int timeout_ms) {
    std::vector<Ending> endings = read_until(connections, timeout_ms);
    for (int connection : connections)
        close(connection);
    return endings;
}

// Opens count silent connections from source. Returns them.
std::vector<int> connect_silent(int port, const char* source, int count) {
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        int connection = connect_loopback(port, source);
        EXPECT_GE(connection, 0) << source << " " << i;
        if (connection >= 0)
            connections.push_back(connection);
    }
    return connections;
}

// What a connection is told first: welcomed to a session, or told that the server is busy.
constexpr const char* WELCOME = "Servidor de entregas";
constexpr const char* BUSY = "El servidor esta ocupado";

// Returns how many of endings hold text.
int holding(const std::vector<Ending>& endings, const std::string& text) {
    int count = 0;
    for (const Ending& ending : endings)
        count += ending.bytes.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Opens connections from source, as fast as it can, each closed at once with a reset, until
// stop becomes readable or most have been made. Only system calls (connect_loopback makes none
// other): it runs in a child forked from the test's threads.
void flood_resets(int port, const char* source, int stop, int most) {
    struct linger reset {
        1, 0
    };
    struct pollfd told = {stop, POLLIN, 0};
    for (int i = 0; i < most && poll(&told, 1, 0) == 0; ++i) {
        int connection = connect_loopback(port, source);
        if (connection < 0)
            continue;
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(connection);
    }
}

// Returns how often text occurs in report.
size_t occurrences(const std::string& report, const std::string& text) {
    size_t count = 0;
    for (size_t at = report.find(text); at != std::string::npos; at = report.find(text, at + 1))
        ++count;
    return count;
}

// Waits until no session's process of the server runs: the report, whose lines are bounded, may
// leave some out under a flood. Returns false when that took longer than timeout_ms.
bool all_sessions_ended(ServerProcess& server, int timeout_ms) {
    return wait_until([&] { return server.session_pids().empty(); }, timeout_ms);
}

// Returns the content of the file name of identifier's latest submission in store.
std::string stored(const std::string& store, const std::string& identifier,
                   const std::string& name) {
    std::string latest = read_file(store + "/" + identifier + "/ultima/" + name);
    return latest.empty() ? read_file(store + "/" + identifier + "/" + name) : latest;
}

// Hands in the files of folder as identifier with the real client at a terminal, typing the
// password once (twice the first time). Returns how the client ended.
ClientResult hand_in(int port, const std::string& folder, const std::string& identifier,
                     bool first_time) {
    ClientProcess client(
        {"-p", std::to_string(port), "-s", "127.0.0.1"},
        {.use_terminal = true, .stdio_on_terminal = true, .working_directory = folder});
    bool asked = client.wait_terminal("Introduzca su identificador (Num. matricula): ");
    if (asked) {
        client.type(identifier + "\n");
        asked = client.wait_terminal("Password: ");
    }
    if (asked) {
        client.type(PASSWORD + "\n");
        if (first_time && (asked = client.wait_terminal("Repita el password")))
            client.type(PASSWORD + "\n");
    }
    if (asked && client.wait_terminal("(una linea; ENTER si no quiere): ")) {
        client.type("entrega\n");
        if (client.wait_terminal("(ENTER para salida por pantalla) ?? "))
            client.type("\n");
    }
    return client.wait();
}

// The folder of a real student with the one file that the servers of these tests ask for.
struct Student {
    Student(const ScratchFolder& scratch, const std::string& content) : folder(scratch / "alumno") {
        write_file(folder + "/tarea.s", content);
    }
    std::string folder;
};

} // namespace

TEST(HostileClientsTest, TricklingConnectionsAreCutByTheTimeLimitsWhileAStudentHandsIn) {
    ScratchFolder scratch;
    Student student(scratch, "\tmovl $1, %eax\n");
    const std::string store = scratch / "entregas";
    ServerProcess server({"-d", store, "-n", "300", "-A", "300", "-t", "20", "-i", "3", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    // Each from an address of its own, so that each one's time-out has its line in the report.
    constexpr int TRICKLERS = 200;
    std::vector<int> tricklers;
    for (int i = 0; i < TRICKLERS; ++i) {
        const std::string source = "127.0.1." + std::to_string(i + 1);
        int connection = connect_loopback(server.port(), source.c_str());
        ASSERT_GE(connection, 0) << i;
        tricklers.push_back(connection);
    }
    // Each sends an identifier that never ends, one byte a second, for a minute at most.
    const std::string trickle = header_bytes(OP_IDENTIFIER, 60) + std::string(60, '7');
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (size_t i = 0; i < trickle.size() && !stop; ++i) {
            for (int connection : tricklers)
                send(connection, &trickle[i], 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            for (int tenth = 0; tenth < 10 && !stop; ++tenth)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    ClientResult result = hand_in(server.port(), student.folder, "20417", true);
    EXPECT_EQ(result.status, 0) << result.terminal;
    EXPECT_EQ(stored(store, "20417", "tarea.s"), "\tmovl $1, %eax\n");

    std::vector<Ending> endings = read_to_end(tricklers, 120000);
    stop = true;
    trickler.join();
    for (int i = 0; i < TRICKLERS; ++i) {
        EXPECT_TRUE(endings[i].closed) << "trickler " << i << " was never cut";
        EXPECT_NE(endings[i].bytes.find("Tiempo agotado"), std::string::npos) << "trickler " << i;
    }
    EXPECT_EQ(occurrences(server.report(), "tiempo agotado en el identificador"),
              static_cast<size_t>(TRICKLERS))
        << server.report();
    EXPECT_EQ(folder_names(store), (std::vector<std::string>{".claves", "20417"}));
    EXPECT_TRUE(all_sessions_ended(server, 60000)) << server.report();
}

TEST(HostileClientsTest, FloodsOfConnectionsLeaveTheServerServing) {
    ScratchFolder scratch;
    Student student(scratch, "flood\n");
    const std::string store = scratch / "entregas";
    constexpr int MOST = 20;
    ServerProcess server(
        {"-d", store, "-n", std::to_string(MOST), "-t", "60", "-i", "30", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    // Connections that open and close at once, every other one with a reset.
    constexpr int FLOOD = 1000;
    for (int i = 0; i < FLOOD; ++i) {
        int connection = connect_loopback(server.port());
        ASSERT_GE(connection, 0) << i;
        if (i % 2 == 1) {
            struct linger reset {
                1, 0
            };
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close(connection);
    }
    // Twice as many silent connections as the server serves at once, each from an address of its
    // own: each one is either served (welcomed, then kept waiting) or told that the server is
    // busy and closed.
    std::vector<int> held;
    for (int i = 0; i < 2 * MOST; ++i) {
        const std::string source = "127.0.2." + std::to_string(i + 1);
        int connection = connect_loopback(server.port(), source.c_str());
        ASSERT_GE(connection, 0) << i;
        held.push_back(connection);
    }
    // Each is read until it is welcomed or closed: the flood's sessions may still be ending on a
    // loaded machine when these arrive.
    std::vector<Ending> endings = read_until(held, 60000, WELCOME);
    for (int connection : held)
        close(connection);
    int busy = 0;
    for (const Ending& ending : endings)
        if (ending.closed && ending.bytes.find("El servidor esta ocupado") != std::string::npos)
            ++busy;
    EXPECT_GE(busy, MOST) << "at most -n sessions at once";

    EXPECT_TRUE(all_sessions_ended(server, 60000)) << server.report();
    ClientResult result = hand_in(server.port(), student.folder, "20418", true);
    EXPECT_EQ(result.status, 0) << result.terminal;
    EXPECT_EQ(stored(store, "20418", "tarea.s"), "flood\n");
    EXPECT_TRUE(all_sessions_ended(server, 60000)) << server.report();
    EXPECT_GE(occurrences(server.report(), ": conectado\n"), static_cast<size_t>(MOST));
}

TEST(HostileClientsTest, LengthsOutsideTheirRangeAtEveryStepEndOnlyThatSession) {
    ScratchFolder scratch;
    Student student(scratch, "version 1\n");
    const std::string store = scratch / "entregas";
    ServerProcess server({"-d", store, "-n", "100", "-t", "60", "-i", "30", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    ClientResult first = hand_in(server.port(), student.folder, "20419", true);
    ASSERT_EQ(first.status, 0) << first.terminal;

    // What a client sends up to each step, the step's own header with a hostile length, and a
    // little payload; the connection then stays open, so only the server can end it.
    const std::string identifier = message(OP_IDENTIFIER, "20419");
    const std::string known = identifier + message(OP_PASSWORD, PASSWORD);
    struct Step {
        const char* name;
        std::string before;
        unsigned char opcode;
        std::vector<int32_t> lengths;
    };
    const std::vector<int32_t> any_sign = {INT32_MIN, -2, -1, 1 << 20, INT32_MAX};
    const Step steps[] = {
        {"identifier", "", OP_IDENTIFIER, {INT32_MIN, -1, 0, 1 << 20, INT32_MAX}},
        {"new password",
         message(OP_IDENTIFIER, "nuevo1"),
         OP_SET_PASSWORD,
         {INT32_MIN, -1, 0, 9, INT32_MAX}},
        {"password", identifier, OP_PASSWORD, {INT32_MIN, -1, 0, 9, INT32_MAX}},
        {"file size", known, OP_SEND_FILE, {INT32_MIN, -2, -1}},
        {"data block",
         known + header_bytes(OP_SEND_FILE, 100),
         OP_DATA,
         {INT32_MIN, -1, 0, DATA_BLOCK_SIZE + 1, INT32_MAX}},
        {"comment",
         known + upload_messages("x"),
         OP_READ_LINE,
         {INT32_MIN, -2, 1 << 20, INT32_MAX}},
    };
    std::vector<int> hostile;
    std::vector<std::string> names;
    for (const Step& step : steps)
        for (int32_t length : step.lengths) {
            int connection = connect_loopback(server.port());
            ASSERT_GE(connection, 0);
            std::string bytes = step.before + header_bytes(step.opcode, length) + "0123";
            ASSERT_EQ(send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
            hostile.push_back(connection);
            names.push_back(std::string(step.name) + " " + std::to_string(length));
        }
    // Well within the answer limit: a refusal never waits for bytes that will not come.
    std::vector<Ending> endings = read_to_end(hostile, 20000);
    for (size_t i = 0; i < endings.size(); ++i) {
        EXPECT_TRUE(endings[i].closed) << names[i];
        EXPECT_EQ(endings[i].bytes.find(header_bytes(OP_CLOSE, 0)), std::string::npos)
            << names[i] << ": no close command";
    }
    EXPECT_EQ(server.report().find("tiempo agotado"), std::string::npos) << server.report();

    EXPECT_EQ(folder_names(store), (std::vector<std::string>{".claves", "20419"}));
    write_file(student.folder + "/tarea.s", "version 2\n");
    ClientResult again = hand_in(server.port(), student.folder, "20419", false);
    EXPECT_EQ(again.status, 0) << again.terminal;
    EXPECT_EQ(stored(store, "20419", "tarea.s"), "version 2\n");
    EXPECT_TRUE(all_sessions_ended(server, 60000)) << server.report();
}

TEST(HostileClientsTest, SilentConnectionsFromOneAddressLeaveStudentsFromOthersServedAtOnce) {
    ScratchFolder scratch;
    Student student(scratch, "a tiempo\n");
    const std::string store = scratch / "entregas";
    // The defaults: 64 sessions at once, 8 of them not signed in from one address.
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    std::vector<int> silent = connect_silent(server.port(), "127.0.0.2", 64);
    std::vector<Ending> told = read_until(silent, 20000, WELCOME);
    EXPECT_EQ(holding(told, WELCOME), 8) << "sessions not signed in from one address";
    EXPECT_EQ(holding(told, BUSY), 56);
    for (const Ending& ending : told) {
        if (ending.bytes.find(BUSY) != std::string::npos) {
            EXPECT_TRUE(ending.closed) << "told busy and closed at once";
        }
    }

    // A student from another address, while the 8 are still held open, hands in at once.
    ClientResult result = hand_in(server.port(), student.folder, "20420", true);
    EXPECT_EQ(result.status, 0) << result.terminal;
    EXPECT_EQ(stored(store, "20420", "tarea.s"), "a tiempo\n");

    // A lab behind one address: sessions that have signed in are not capped per address.
    std::vector<std::unique_ptr<WireClient>> lab;
    for (int i = 0; i < 12; ++i) {
        lab.push_back(std::make_unique<WireClient>(server.port(), "127.0.0.3"));
        lab.back()->sign_in("L" + std::to_string(i), "clave1");
        EXPECT_EQ(lab.back()->next_command(), OP_SEND_FILE) << i << ": " << lab.back()->text;
    }
    // The 56 turn-aways make one line and a count, not one line each.
    for (int connection : silent)
        close(connection);
    lab.clear();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    std::string report = server.report();
    EXPECT_EQ(occurrences(report, ": rechazada: 8 sesiones sin identificar desde 127.0.0.2"), 1u)
        << report;
    EXPECT_NE(report.find("127.0.0.2: 55 sucesos mas en 10 s, sin detallar (rechazadas por "
                          "sesiones sin identificar (-A): 55)"),
              std::string::npos)
        << report;
}

TEST(HostileClientsTest, AFloodOfResetsLeavesTheCountTrueAStudentServedAndTheReportBounded) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    auto started = Clock::now();
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    // 8 processes, two from each of 4 addresses: at most 32 sessions of theirs are not signed in
    // at once, so a slot of the 64 is always free for the student.
    constexpr int FLOODERS = 8;
    constexpr int EACH = 2000;
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::vector<pid_t> flooders;
    for (int i = 0; i < FLOODERS; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            flood_resets(server.port(), sources[i % 4], stop[0], EACH);
            _exit(0);
        }
        flooders.push_back(pid);
    }
    close(stop[0]);
    // Once the flood has reached the server, a student is served: welcomed and asked for the
    // identifier.
    EXPECT_TRUE(server.wait_report(": conectado")) << server.report();
    WireClient student(server.port());
    EXPECT_EQ(student.next_command(), OP_IDENTIFIER) << student.text;
    EXPECT_EQ(student.text.find(BUSY), std::string::npos) << student.text;
    // The flood ends at once, even a flooder whose connect waits on a full queue.
    close(stop[1]);
    for (pid_t pid : flooders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // A connection made now is taken after every one that the flood left queued.
    {
        WireClient probe(server.port(), "127.0.3.1");
        EXPECT_EQ(probe.next_command(), OP_IDENTIFIER) << probe.text;
    }
    // Once the flood's sessions have ended, the count is of live sessions: 63 more fill the 64,
    // and the next is told exactly that.
    wait_until([&] { return server.session_pids().size() <= 1; }, 60000);
    EXPECT_EQ(server.session_pids().size(), 1u) << "only the student's session runs";
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string report = server.report();
    size_t lines = occurrences(report, "\n");
    std::vector<int> filling;
    for (int i = 0; i < 8; ++i) {
        std::string source = "127.0.1." + std::to_string(i + 1);
        std::vector<int> some = connect_silent(server.port(), source.c_str(), i < 7 ? 8 : 7);
        filling.insert(filling.end(), some.begin(), some.end());
    }
    std::vector<Ending> welcomed = read_until(filling, 20000, WELCOME);
    EXPECT_EQ(holding(welcomed, WELCOME), 63);
    WireClient over(server.port(), "127.0.2.1");
    EXPECT_EQ(over.next_command(), 0);
    EXPECT_NE(over.text.find("El servidor esta ocupado: atiende ya 64 sesiones"), std::string::npos)
        << over.text;
    for (int connection : filling)
        close(connection);

    // Every connection made at least one line before; now the report takes at most 1,000 lines
    // at once and 100 a second beyond them, and one more a second that counts those left out.
    size_t bound = 1000 + static_cast<size_t>(101 * (seconds + 1));
    EXPECT_LE(lines, bound) << "the report over " << seconds << " s";
    std::cout << "[ measured ] " << lines << " lines, " << report.size() << " bytes of report in "
              << seconds << " s of flood\n";
}

TEST(HostileClientsTest, OneAddressRefusedOverAndOverHasOnlySoManyLinesBeforeSigningIn) {
    ScratchFolder scratch;
    Student student(scratch, "a tiempo\n");
    const std::string store = scratch / "entregas";
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    // Each connection is refused for a wrong identifier: three lines each, were they all kept.
    const int refused = 150;
    auto started = Clock::now();
    for (int i = 0; i < refused; ++i) {
        WireClient client(server.port(), "127.0.0.6");
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER) << i;
        client.answer(OP_IDENTIFIER, "no-vale");
        EXPECT_EQ(client.next_command(), 0) << i;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // A student from another address, and every line of theirs.
    ClientResult result = hand_in(server.port(), student.folder, "20421", true);
    EXPECT_EQ(result.status, 0) << result.terminal;
    ASSERT_TRUE(server.wait_report(" 20421: entrega completa")) << server.report();
    std::string report = server.report();
    EXPECT_NE(report.find(" 20421: identificador aceptado"), std::string::npos) << report;

    // 40 lines of 127.0.0.6 in each 10 s window it spoke in, however many it tried.
    const size_t windows = static_cast<size_t>(seconds / 10) + 2;
    EXPECT_LE(occurrences(report, " 127.0.0.6:"), 40 * windows)
        << occurrences(report, " 127.0.0.6:") << " lines in " << seconds << " s";
}
