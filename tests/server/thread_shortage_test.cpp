// The real server's session where no thread can be started, as under the process limit: strace,
// attached to the session's process once it waits for the upload, makes every thread creation
// fail there, and a whole submission is still stored and verifies.
// Skipped where strace is missing or may not trace.
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What makes every clone and clone3, the system calls that start a thread, fail as they do when
// the process limit is reached; written to a trace so that the test sees it.
const std::vector<std::string> NO_THREADS = {"-e", "trace=clone,clone3", "-e",
                                             "inject=clone,clone3:error=EAGAIN"};
const std::string INJECTED_FAILURE = "= -1 EAGAIN (Resource temporarily unavailable) (INJECTED)";
// Several of the store's rings, so that the upload is stored batch after batch.
constexpr size_t UPLOAD_SIZE = 5 * 1024 * 1024 + 321;

// Returns why strace cannot run a program with the failures injected here, or "" when it can.
std::string strace_missing() {
    std::string command = "strace -f -o /dev/null";
    for (const std::string& word : NO_THREADS)
        command += " " + word;
    int status = 0;
    std::string output = run_command(command + " true 2>&1", &status);
    return status == 0 ? "" : "strace cannot run here (" + output + ")";
}

// Returns the process id that traces pid (0: none), from /proc.
pid_t tracer_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return static_cast<pid_t>(std::stol(line.substr(10)));
    return 0;
}

// Starts strace on pid with the failures injected, writing to trace, and waits until it traces
// it. Returns strace's process id, or -1 when it could not attach.
pid_t attach_strace(pid_t pid, const std::string& trace) {
    std::vector<std::string> words = {"strace", "-f", "-o", trace, "-p", std::to_string(pid)};
    words.insert(words.end(), NO_THREADS.begin(), NO_THREADS.end());
    pid_t tracer = fork();
    if (tracer == 0) {
        std::vector<char*> arguments;
        for (std::string& word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        execvp("strace", arguments.data());
        _exit(127);
    }
    for (int tries = 0; tracer > 0 && tries < 1000; ++tries) {
        if (tracer_of(pid) == tracer)
            return tracer;
        if (waitpid(tracer, nullptr, WNOHANG) == tracer)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

TEST(ThreadShortageTest, AWholeSubmissionIsStoredWhenNoThreadCanBeStarted) {
    std::string missing = strace_missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ScratchFolder scratch;
    const std::string trace = scratch / "traza";
    ServerProcess server({"-d", scratch / "store", "tarea.bin"});
    ASSERT_NE(server.port(), 0) << server.report();

    const std::string content = sample_bytes(UPLOAD_SIZE, 8);
    WireClient client(server.port());
    EXPECT_EQ(client.sign_in("A20417", "clave123"), OP_SET_PASSWORD);
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    std::vector<pid_t> sessions = server.session_pids();
    ASSERT_EQ(sessions.size(), 1u);
    pid_t tracer = attach_strace(sessions[0], trace);
    if (tracer < 0)
        GTEST_SKIP() << "strace may not attach to the session's process here";
    client.upload(content);
    ASSERT_EQ(client.next_command(), OP_READ_LINE) << client.text << server.report();
    client.answer(OP_READ_LINE, "sin hilos");
    EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
    EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
    EXPECT_EQ(client.next_command(), OP_CLOSE) << client.text;
    EXPECT_EQ(client.next_command(), 0) << "the connection ends after the close";
    EXPECT_TRUE(server.wait_report("entrega completa: 1 fichero(s)")) << server.report();
    // strace ends with the session's process.
    ASSERT_EQ(waitpid(tracer, nullptr, 0), tracer);

    const std::string version = scratch / "store/A20417/0001";
    EXPECT_TRUE(read_file(version + "/tarea.bin") == content) << "the stored file differs";
    EXPECT_TRUE(sums_verify(version));
    EXPECT_NE(read_file(trace).find(INJECTED_FAILURE), std::string::npos)
        << "the session started a thread: nothing was tested\n"
        << read_file(trace);
}
