// What the student is told when the server cannot serve on: a session whose process the system
// will not make (the real server with its fork failing under strace), and a stop that comes
// while an upload is on its way, whose rest the server still takes so that the text arrives.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// What makes strace fail the server's first fork with EAGAIN, as when the process limit is
// reached, and its second fork too (the real client's turn); the third goes through. The
// listener forks with the clone system call (glibc's fork); threads would use clone3, which is
// left alone.
const std::vector<std::string> FAILING_FORKS = {"-e", "trace=clone,clone3", "-e",
                                                "inject=clone:error=EAGAIN:when=1..2"};

// The text of a failed fork, and of a stop.
constexpr const char* UNSERVED = "no se puede atender ahora; intentelo en un minuto";
constexpr const char* STOPPING = "El servidor se esta deteniendo";

// Returns the path of program in a folder of the PATH, or "" when none holds it.
std::string on_path(const std::string& program) {
    std::istringstream folders(getenv("PATH") != nullptr ? getenv("PATH") : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string path = (folder.empty() ? "." : folder) + "/" + program;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Returns the words that run a program under strace with options, its trace going to output.
// -D keeps the program the process that the test started (strace traces it from a grandchild
// of its own), so the test's signals and the exit status are the program's. LeakSanitizer,
// which cannot work under ptrace, is turned off in a sanitized build; the other checks stay.
std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::string& output = "/dev/null") {
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::vector<std::string> words = {
        on_path("env"),
        "ASAN_OPTIONS=" + (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
            "detect_leaks=0",
        on_path("strace"),
        "-D",
        "-o",
        output};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

// Returns why a program cannot be run under strace here, or "" when it can: strace may be
// missing, or tracing may not be allowed (no ptrace in a container, Yama's scope, a tracer
// already on the test). With -D, a program that strace could not attach to runs on untraced
// (or traced by the test's own tracer), so the probe ends well only when a tracer of its own
// holds it.
std::string strace_unusable() {
    if (on_path("strace").empty())
        return "strace is not installed";
    std::ifstream own_status("/proc/self/status");
    std::string own_tracer = "0";
    for (std::string line; std::getline(own_status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            own_tracer = line.substr(line.find_first_not_of(" \t", 10));
    std::vector<std::string> words = under_strace({});
    words.insert(words.end(), {on_path("sh"), "-c",
                               "tracer=$(sed -n 's/^TracerPid:[[:space:]]*//p' /proc/$$/status); "
                               "[ \"$tracer\" != 0 ] && [ \"$tracer\" != " +
                                   own_tracer + " ]"});
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        return "env cannot be run (" + std::string(strerror(failure)) + ")";
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
        return "strace cannot trace a process here (ptrace is not allowed)";
    return "";
}

// Waits (within 30 s) until the file at path holds text. Returns false when it never did.
bool wait_file_holds(const std::string& path, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

TEST(ServerStopTest, AFailedForkIsToldAsSuchAndNotAsABusyServer) {
    std::string unusable = strace_unusable();
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    ScratchFolder scratch;
    ServerProcess server({"-n", "64", "-d", scratch / "entregas", "tarea.s"},
                         under_strace(FAILING_FORKS));
    ASSERT_NE(server.port(), 0) << server.report();

    WireClient refused(server.port());
    EXPECT_EQ(refused.next_command(), 0) << "no close command";
    EXPECT_NE(refused.text.find(UNSERVED), std::string::npos) << refused.text;
    EXPECT_EQ(refused.text.find("ocupado"), std::string::npos) << refused.text;
    EXPECT_TRUE(server.wait_report(
        ": rechazada: no se pudo crear su proceso: Resource temporarily unavailable"))
        << server.report();

    // The real client shows the text and ends with a failure.
    ClientResult result = run_client({"-p", server.port_text(), "-s", "127.0.0.1"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find(UNSERVED), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("ocupado"), std::string::npos) << result.out;

    // Once the system makes processes again, the listener serves as before.
    WireClient served(server.port());
    EXPECT_EQ(served.next_command(), OP_IDENTIFIER) << served.text << server.report();
    served.hang_up();
    EXPECT_TRUE(server.wait_report(": fin de la sesion: conexion perdida")) << server.report();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.report();
    // The second refusal from the same address is counted in its line, told at the latest at the
    // stop.
    EXPECT_NE(server.report().find("127.0.0.1: 1 sucesos mas en 10 s, sin detallar (rechazadas "
                                   "sin proceso: 1)"),
              std::string::npos)
        << server.report();
    EXPECT_EQ(server.report().find("servidor ocupado"), std::string::npos) << server.report();
}

TEST(ServerStopTest, AStopDuringAnUploadTakesItsRestAndTellsTheStudent) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient student(server.port());
    EXPECT_EQ(student.sign_in("G7", "claveG"), OP_SET_PASSWORD);
    ASSERT_EQ(student.next_command(), OP_SEND_FILE);
    ASSERT_NE(student.text.find("Recogiendo el fichero tarea.s ... "), std::string::npos)
        << student.text;
    size_t asked_at = student.text.size();

    // Far more than the connection's buffers hold: the rest must be read by the server, or the
    // student's sends fail as the real client's would.
    std::string wire = upload_messages(sample_bytes(24 << 20, 7));
    size_t first_part = 1 << 20;
    ASSERT_TRUE(student.send_raw(wire.substr(0, first_part)));

    // Two stops: the second ends the unfinished sessions at once, this one while it waits for
    // the rest of the upload.
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_report("servidor: deteniendo")) << server.report();
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_report(" G7: servidor detenido en el fichero tarea.s"))
        << server.report();

    EXPECT_TRUE(student.send_raw(wire.substr(first_part)))
        << "the server took the rest of the upload";
    EXPECT_EQ(student.next_command(), 0) << "no close command";
    EXPECT_NE(student.text.find(STOPPING, asked_at), std::string::npos) << student.text;
    student.hang_up();

    EXPECT_EQ(server.wait_exit(60000), 0) << server.report();
    EXPECT_NE(server.report().find(" G7: fin de la sesion: servidor detenido"), std::string::npos)
        << server.report();
    EXPECT_EQ(folder_names(scratch / "entregas/G7"), std::vector<std::string>{});
}

TEST(ServerStopTest, TheRealClientStoppedMidUploadIsToldOfTheStopOnceItHasSentTheRest) {
    std::string unusable = strace_unusable();
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // Far more than the connection's buffers hold: 40 of the client's 1 MiB sends.
    std::string folder = scratch / "alumno";
    std::filesystem::create_directories(folder);
    write_file(folder + "/tarea.s", sample_bytes(40 << 20, 9));
    // The client's sends are the identifier, the password, the announcement, then the upload's:
    // strace stops it (SIGSTOP) at its 8th, a few MiB into the upload, and writes to its trace
    // once the client is stopped.
    std::string trace = scratch / "traza";
    ClientProcess student(
        {"-p", server.port_text(), "-s", "127.0.0.1"},
        ClientOptions{
            .stdin_data = "I9\nclaveI\nclaveI\n\n",
            .working_directory = folder,
            .wrapper = under_strace(
                {"-e", "trace=sendmsg", "-e", "inject=sendmsg:signal=SIGSTOP:when=8"}, trace)});
    ASSERT_TRUE(wait_file_holds(trace, "--- stopped by SIGSTOP ---")) << read_file(trace);

    // Two stops: the second ends the session at once, as it waits for the rest of the upload.
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_report("servidor: deteniendo")) << server.report();
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_report(" I9: servidor detenido en el fichero tarea.s"))
        << server.report();
    kill(student.pid(), SIGCONT);

    ClientResult result = student.wait();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    size_t asked = result.out.find("Recogiendo el fichero tarea.s ... ");
    ASSERT_NE(asked, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(STOPPING, asked), std::string::npos) << result.out << result.err;
    EXPECT_EQ(server.wait_exit(60000), 0) << server.report();
    EXPECT_EQ(folder_names(scratch / "entregas/I9"), std::vector<std::string>{});
}
