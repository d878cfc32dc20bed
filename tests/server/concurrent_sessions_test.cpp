// Sessions at once: students served side by side with the real client, silent connections that
// keep nobody waiting, the busy text beyond -n, a crashed session that harms no other, the stop
// on SIGTERM, and a listener that outlives a shortage of descriptors.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the seconds since start.
double seconds_since(Clock::time_point start) {
    // Converting to duration<double> keeps the fraction of a second, and the steady clock never
    // jumps when the system's time is set.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A student's folder with the assignment's one file.
std::string student_folder(const ScratchFolder& scratch, const std::string& identifier) {
    // Each identifier gets a folder of its own (A1 works in alumno-A1), and the file's text names
    // the student, so a stored copy that landed under the wrong student would show.
    std::string folder = scratch / ("alumno-" + identifier);
    std::filesystem::create_directories(folder);
    write_file(folder + "/tarea.s", "# tarea de " + identifier + "\n");
    return folder;
}

// Starts the real client from folder with the identifier and a comment on its standard input
// and its own terminal for the password.
std::unique_ptr<ClientProcess> start_student(const ServerProcess& server, const std::string& folder,
                                             const std::string& identifier) {
    // The whole standard input is ready from the start, for A1 "A1\nhecho\n\n", so the password is
    // what the client is left waiting for. The tests use that prompt to hold a student in
    // mid-session.
    return std::make_unique<ClientProcess>(
        std::vector<std::string>{"-p", server.port_text(), "-s", "127.0.0.1"},
        ClientOptions{.stdin_data = identifier + "\nhecho\n\n",
                      .use_terminal = true,
                      .working_directory = folder});
}

// Types a new password (twice) at the student's terminal, once it asks (unless the test saw the
// prompt already), then lets the client end.
ClientResult finish_first_hand_in(ClientProcess* student, const std::string& password,
                                  bool prompt_seen = false) {
    // When prompt_seen is true the wait is skipped, since the caller has already waited for that
    // first prompt. The checks are EXPECT because GoogleTest's ASSERT macros return without a
    // value, which a function with a result cannot do.
    EXPECT_TRUE(prompt_seen || student->wait_terminal("Password: "));
    student->type(password + "\n");
    EXPECT_TRUE(student->wait_terminal("Repita el password tecleado anteriormente: "));
    student->type(password + "\n");
    return student->wait();
}

// Uploads content as the one requested file (just asked for), answers the comment with an empty
// line and follows the receipt. Returns true when the server then sent the close command.
bool hand_in_the_one_file(WireClient* client, const std::string& content) {
    client->upload(content);
    // Any command other than the comment's prompt ends the exchange here with false, so the
    // caller's EXPECT_TRUE reports a refused upload instead of answering a question nobody asked.
    if (client->next_command() != OP_READ_LINE)
        return false;
    client->answer(OP_READ_LINE, "");
    // Each next_command takes one command off the connection and && goes from left to right, so
    // the three must arrive in exactly this order. The first that differs stops the reading.
    return client->next_command() == OP_REDIRECT_OUTPUT &&
           client->next_command() == OP_RESTORE_OUTPUT && client->next_command() == OP_CLOSE;
}

// Returns the process ids of the server's sessions.
std::vector<pid_t> session_processes(pid_t server) {
    // On Linux this file lists the children that one thread created. The main thread's id equals
    // the process id, hence the same number twice in the path. If the file cannot be opened the
    // result is empty, which the callers catch by asserting a size of 1.
    std::ifstream list("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) +
                       "/children");
    std::vector<pid_t> pids;
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

} // namespace

// Holds A1 at the password prompt while B2 goes through a whole hand-in, then lets A1 finish, so a
// server that took one session after another would leave B2 waiting for its prompt.
TEST(SessionsTest, OneStudentAtThePasswordPromptKeepsNoOtherWaiting) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();

    // Waiting for A1's prompt before B2 starts makes sure the first session is really open and
    // idle, not still connecting.
    auto first = start_student(server, student_folder(scratch, "A1"), "A1");
    ASSERT_TRUE(first->wait_terminal("Password: "));

    auto started = Clock::now();
    auto second = start_student(server, student_folder(scratch, "B2"), "B2");
    ClientResult result = finish_first_hand_in(second.get(), "claveB");
    double second_took = seconds_since(started);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Entrega registrada"), std::string::npos) << result.out;
    EXPECT_TRUE(server.wait_report(" B2: entrega completa: 1 fichero(s)")) << server.report();
    // Looked up only after B2's hand-in is reported complete, so it shows that B2 finished before
    // A1 had sent any password.
    EXPECT_EQ(server.report().find(" A1: password"), std::string::npos)
        << "the first student is still at the prompt";

    started = Clock::now();
    // The true says that A1's first prompt was already seen above, so only the repeated prompt is
    // waited for.
    result = finish_first_hand_in(first.get(), "claveA", true);
    double first_took = seconds_since(started);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(scratch / "entregas/A1/0001/tarea.s"), "# tarea de A1\n");
    EXPECT_EQ(read_file(scratch / "entregas/B2/0001/tarea.s"), "# tarea de B2\n");
    std::cout << "[ measured ] second student's whole hand-in while the first waits: "
              << second_took << " s; the first's, from the prompt on: " << first_took << " s\n";
}

TEST(SessionsTest, HundredSilentConnectionsKeepNoStudentWaiting) {
    ScratchFolder scratch;
    // The limit of 110 leaves room for the 100 silent connections and both students: even if C0's
    // session still counted when C3 arrives, that makes 102.
    ServerProcess server({"-n", "110", "-A", "110", "-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // The same hand-in alone first, to set the time beside the idle connections against.
    auto started = Clock::now();
    // C0 is a different student from C3, so both hand-ins are first ones with the password typed
    // twice, and their times compare like with like.
    auto alone = start_student(server, student_folder(scratch, "C0"), "C0");
    ClientResult result = finish_first_hand_in(alone.get(), "claveC");
    double alone_took = seconds_since(started);
    EXPECT_EQ(result.status, 0) << result.out << result.err;

    // Each from an address of its own, as a class's machines are, so that each has its line.
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) {
        const std::string source = "127.0.3." + std::to_string(i + 1);
        silent.push_back(connect_loopback(server.port(), source.c_str()));
        ASSERT_GE(silent.back(), 0) << i;
    }
    // Connections are numbered in order: C0 had 1, so the hundredth silent one has 101. Waiting
    // for it keeps the time spent taking in the silent ones out of the measurement below.
    ASSERT_TRUE(server.wait_report("-101 ")) << server.report();
    ASSERT_TRUE(server.wait_report("conectado")) << server.report();

    started = Clock::now();
    auto student = start_student(server, student_folder(scratch, "C3"), "C3");
    result = finish_first_hand_in(student.get(), "claveC");
    double took = seconds_since(started);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(scratch / "entregas/C3/0001/tarea.s"), "# tarea de C3\n");
    EXPECT_EQ(server.report().find("ocupado"), std::string::npos) << server.report();
    std::cout << "[ measured ] a whole hand-in alone: " << alone_took
              << " s; beside 100 silent connections: " << took << " s\n";
    // Closed only now, so that all of them stay connected throughout C3's hand-in.
    for (int connection : silent)
        close(connection);
}

TEST(SessionsTest, BeyondTheMostSessionsANewcomerIsToldTheServerIsBusy) {
    ScratchFolder scratch;
    ServerProcess server({"-n", "2", "-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // Both clients must have been asked for their identifier before the third connects; otherwise
    // a place could still be free and the third would be served.
    WireClient first(server.port()), second(server.port());
    ASSERT_EQ(first.next_command(), OP_IDENTIFIER);
    ASSERT_EQ(second.next_command(), OP_IDENTIFIER);

    WireClient third(server.port());
    EXPECT_EQ(third.next_command(), 0) << "no close command";
    EXPECT_NE(third.text.find("El servidor esta ocupado"), std::string::npos) << third.text;
    EXPECT_NE(third.text.find("dentro de un minuto"), std::string::npos) << third.text;
    EXPECT_TRUE(server.wait_report("-3 127.0.0.1:")) << server.report();
    EXPECT_TRUE(server.wait_report(": rechazada: servidor ocupado (2 sesiones en curso, -n 2)"))
        << server.report();

    // The real client must cope with the refusal too: it shows the server's text and exits with
    // status 1.
    ClientResult result = run_client({"-p", server.port_text(), "-s", "127.0.0.1"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("El servidor esta ocupado"), std::string::npos) << result.out;

    // A place that frees up is taken by a newcomer, once the listener has seen the session end.
    first.hang_up();
    bool served = false;
    // The place is freed some time after the hang-up, so early tries may still be refused. Up to
    // 300 tries with 100 ms between them allow about 30 s, and the first one served ends the loop.
    for (int attempt = 0; attempt < 300 && !served; ++attempt) {
        WireClient later(server.port());
        served = later.next_command() == OP_IDENTIFIER;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << server.report();
}

TEST(SessionsTest, ACrashedSessionHarmsNoOther) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient crashing(server.port());
    ASSERT_EQ(crashing.next_command(), OP_IDENTIFIER);
    // Read while only one client is connected, so the single child is certainly that client's
    // session. With the second client connected there would be no telling which process to abort.
    std::vector<pid_t> sessions = session_processes(server.pid());
    ASSERT_EQ(sessions.size(), 1u);

    WireClient other(server.port());
    // D4 is brought as far as the file request before the crash, so it is caught in the middle of
    // a hand-in and has to complete it afterwards.
    EXPECT_EQ(other.sign_in("D4", "claveD"), OP_SET_PASSWORD);
    ASSERT_EQ(other.next_command(), OP_SEND_FILE);
    kill(sessions[0], SIGABRT);
    EXPECT_EQ(crashing.next_command(), 0);
    // SIGABRT is signal 6 on Linux, the number the report gives.
    EXPECT_TRUE(server.wait_report("fin de la sesion: su proceso termino por la senal 6"))
        << server.report();

    EXPECT_TRUE(hand_in_the_one_file(&other, "todo bien\n"));
    EXPECT_EQ(read_file(scratch / "entregas/D4/0001/tarea.s"), "todo bien\n");
    WireClient newcomer(server.port());
    EXPECT_EQ(newcomer.next_command(), OP_IDENTIFIER) << "the listener goes on";
}

TEST(SessionsTest, StopLetsSessionsFinishWithinTheGraceAndStoresNothingUnfinished) {
    ScratchFolder scratch;
    ServerProcess server({"-g", "1", "-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient stalled(server.port()), finishing(server.port());
    EXPECT_EQ(stalled.sign_in("E5", "claveE"), OP_SET_PASSWORD);
    ASSERT_EQ(stalled.next_command(), OP_SEND_FILE);
    // Announces 100 and sends only 50, which leaves the upload half done when the stop arrives.
    stalled.announce(100);
    stalled.block(std::string(50, 'x'));
    EXPECT_EQ(finishing.sign_in("F6", "claveF"), OP_SET_PASSWORD);
    ASSERT_EQ(finishing.next_command(), OP_SEND_FILE);

    auto stopped = Clock::now();
    server.send_signal(SIGTERM);
    // The new connection is tried only after the report says the server is stopping; sooner, it
    // could still be accepted.
    ASSERT_TRUE(server.wait_report("servidor: deteniendo")) << server.report();
    EXPECT_LT(connect_loopback(server.port()), 0) << "no new connection is accepted";

    // A session that finishes within the grace is stored whole.
    EXPECT_TRUE(hand_in_the_one_file(&finishing, "completa\n"));

    // The one that does not is ended after the grace, told why, and stores nothing.
    EXPECT_EQ(stalled.next_command(), 0) << "no close command";
    EXPECT_NE(stalled.text.find("El servidor se esta deteniendo"), std::string::npos)
        << stalled.text;
    EXPECT_EQ(server.wait_exit(90000), 0) << server.report();
    double took = seconds_since(stopped);
    EXPECT_LT(took, 60) << "the grace is 30 s";
    EXPECT_NE(server.report().find(" E5: servidor detenido en el fichero tarea.s"),
              std::string::npos)
        << server.report();
    EXPECT_NE(server.report().find("servidor: detenido"), std::string::npos) << server.report();
    EXPECT_EQ(read_file(scratch / "entregas/F6/0001/tarea.s"), "completa\n");
    // No numbered folder such as F6's 0001 may remain for the upload that was cut short.
    EXPECT_EQ(folder_names(scratch / "entregas/E5"), std::vector<std::string>{});
    std::cout << "[ measured ] from SIGTERM to the server's exit, one session stalled: " << took
              << " s\n";
}

TEST(SessionsTest, TheListenerOutlivesAShortageOfDescriptors) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    struct rlimit saved {};
    // A null new limit makes prlimit only read the current one, kept here to be put back later.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    std::set<int> open_now;
    // Each entry in /proc/<pid>/fd is named after an open descriptor's number.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
        open_now.insert(std::stoi(entry.path().filename()));
    // A new descriptor takes the lowest free number, which must be below the soft limit. With 0,
    // 1, 2 and 4 open, the lowest free is 3; a limit of 3 then refuses the next one, while 4 stays
    // usable.
    int lowest_free = 0;
    while (open_now.count(lowest_free) != 0)
        ++lowest_free;
    // Not one descriptor more: the next accept fails with EMFILE.
    struct rlimit tight = saved;
    // Only the soft limit drops. The hard one stays as it was, so the saved value can be restored
    // without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    // The kernel completes the connection and queues it even though the server's accept fails, so
    // this client connects and simply waits.
    WireClient waiting(server.port());
    EXPECT_TRUE(server.wait_report("no se puede aceptar una conexion: Too many open files; se "
                                   "reintenta"))
        << server.report();
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    // The same connection is served, not a new one: it stayed in the queue during the shortage.
    EXPECT_EQ(waiting.next_command(), OP_IDENTIFIER) << "served once descriptors are back";
    EXPECT_TRUE(server.wait_report("se aceptan conexiones de nuevo")) << server.report();
    WireClient next(server.port());
    EXPECT_EQ(next.next_command(), OP_IDENTIFIER);
}

TEST(SessionsTest, ASecondStopSignalEndsTheUnfinishedSessionsAtOnce) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient stalled(server.port());
    ASSERT_EQ(stalled.next_command(), OP_IDENTIFIER);
    auto stopped = Clock::now();
    server.send_signal(SIGINT);
    // The second signal waits until the first has been reported. Two equal signals pending at once
    // merge into one, and the server would then see a single stop.
    ASSERT_TRUE(server.wait_report("servidor: deteniendo")) << server.report();
    server.send_signal(SIGINT);
    EXPECT_EQ(stalled.next_command(), 0);
    EXPECT_NE(stalled.text.find("El servidor se esta deteniendo"), std::string::npos)
        << stalled.text;
    EXPECT_EQ(server.wait_exit(60000), 0) << server.report();
    // The bound of 25 s lies below the 30 s of grace, so a server that ignored the second signal
    // and waited the grace out would fail here.
    EXPECT_LT(seconds_since(stopped), 25) << "well before the 30 s of grace";
    EXPECT_NE(server.report().find("servidor detenido en el identificador"), std::string::npos)
        << server.report();
}

TEST(SessionsTest, ASessionThatHangsBeyondItsLimitIsKilledAndHarmsNoOther) {
    ScratchFolder scratch;
    ServerProcess server({"-t", "1", "-g", "1", "-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient hanging(server.port());
    ASSERT_EQ(hanging.next_command(), OP_IDENTIFIER);
    // Taken while the hanging client is the only one, so the single child is its session.
    std::vector<pid_t> sessions = session_processes(server.pid());
    ASSERT_EQ(sessions.size(), 1u);
    // Stopped, its own clock cannot end it: the listener must.
    kill(sessions[0], SIGSTOP);
    EXPECT_TRUE(server.wait_report("la sesion sigue tras su limite; se termina a la fuerza", 90000))
        << server.report();
    // Signal 9 is SIGKILL, which ends even a stopped process; a signal the session had to handle
    // itself would stay pending.
    EXPECT_TRUE(server.wait_report("su proceso termino por la senal 9")) << server.report();
    WireClient newcomer(server.port());
    EXPECT_EQ(newcomer.next_command(), OP_IDENTIFIER);
}
