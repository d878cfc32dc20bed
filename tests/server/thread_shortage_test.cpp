// The real server where no thread can be started, as under the process limit: strace makes
// every thread creation fail, and a whole submission is still stored and verifies.
// Skipped where strace is missing or may not trace.
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What makes every clone3, the system call that starts a thread here (a fork is a clone), fail
// as it does when the process limit is reached; written to a trace so that the test sees it.
const std::vector<std::string> NO_THREADS = {"-e", "trace=clone3", "-e",
                                             "inject=clone3:error=EAGAIN"};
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

} // namespace

TEST(ThreadShortageTest, AWholeSubmissionIsStoredWhenNoThreadCanBeStarted) {
    std::string missing = strace_missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ScratchFolder scratch;
    const std::string trace = scratch / "traza";
    // -D keeps the server as the process started, its sessions followed as it forks them.
    std::vector<std::string> wrapper = {"strace", "-D", "-f", "-o", trace};
    wrapper.insert(wrapper.end(), NO_THREADS.begin(), NO_THREADS.end());
    ServerProcess server({"-d", scratch / "store", "tarea.bin"}, wrapper);
    ASSERT_NE(server.port(), 0) << server.report();

    const std::string content = sample_bytes(UPLOAD_SIZE, 8);
    WireClient client(server.port());
    EXPECT_EQ(client.sign_in("A20417", "clave123"), OP_SET_PASSWORD);
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    client.upload(content);
    ASSERT_EQ(client.next_command(), OP_READ_LINE) << client.text << server.report();
    client.answer(OP_READ_LINE, "sin hilos");
    EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
    EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
    EXPECT_EQ(client.next_command(), OP_CLOSE) << client.text;
    EXPECT_EQ(client.next_command(), 0) << "the connection ends after the close";
    EXPECT_TRUE(server.wait_report("entrega completa: 1 fichero(s)")) << server.report();

    const std::string version = scratch / "store/A20417/0001";
    EXPECT_TRUE(read_file(version + "/tarea.bin") == content) << "the stored file differs";
    EXPECT_TRUE(sums_verify(version));
    EXPECT_NE(read_file(trace).find(INJECTED_FAILURE), std::string::npos)
        << "the session started a thread: nothing was tested\n"
        << read_file(trace);
}
