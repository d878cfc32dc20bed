// The real client under valgrind's memcheck through a whole session: no memory error, no leak.
// Skipped where valgrind is not installed.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/sanitizers.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* VALGRIND = "/usr/bin/valgrind";
// valgrind is slow; this only guards against a hang.
constexpr int CLIENT_TIME_LIMIT_MS = 120000;
// Status valgrind ends with when it reports an error. It is neither 0 nor 1, the two statuses the
// endings expect, so a finding cannot pass for the failure path's own 1.
constexpr int MEMCHECK_FAILED = 99;
constexpr size_t UPLOAD_SIZE = 10000;

// The last command: the close (status 0), or a missing file, which runs the failure path
// (status 1).
struct Ending {
    const char* name;
    std::string command;
    int status;
};

// GoogleTest finds this through the namespace of Ending, so the two must stay together; without it
// a failing case would be shown as the struct's raw bytes.
void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class MemcheckTest : public ::testing::TestWithParam<Ending> {};

TEST_P(MemcheckTest, WholeSessionHasNoMemoryErrorsOrLeaks) {
#ifdef WITH_ADDRESS_SANITIZER
    GTEST_SKIP() << "the client is built with AddressSanitizer, which valgrind cannot run";
#endif
    if (access(VALGRIND, X_OK) != 0)
        GTEST_SKIP() << VALGRIND << " is not installed";
    ScratchFolder folder;
    write_file(folder / "tarea.bin", std::string(UPLOAD_SIZE, 'q'));

    ScriptedServer server;
    // One input line for each question, in the order of the commands: identifier, new password
    // twice, password, line, file name. A command that asks for something needs its line at the
    // same place here. Memory still reachable at exit is not among the leak kinds, so it does not
    // fail the test.
    ClientProcess client(server_args(server),
                         {.stdin_data = "20417\nclave\nclave\nclave\ncomentario\nrecibo.txt\n",
                          .working_directory = folder.path(),
                          .wrapper = {VALGRIND, "--quiet", "--leak-check=full",
                                      "--show-leak-kinds=definite,indirect,possible",
                                      "--errors-for-leak-kinds=definite,indirect,possible",
                                      "--error-exitcode=" + std::to_string(MEMCHECK_FAILED)}});
    ASSERT_TRUE(server.accept(CLIENT_TIME_LIMIT_MS));
    server.send(message(OP_IDENTIFIER) + message(OP_SET_PASSWORD) + message(OP_PASSWORD) +
                message(OP_READ_LINE) + message(OP_DATA, "Bienvenido\n") +
                message(OP_REDIRECT_OUTPUT) + message(OP_DATA, "Recibo\n") +
                message(OP_RESTORE_OUTPUT) + message(OP_SEND_FILE, "tarea.bin") +
                GetParam().command);
    // Only the sending side ends, so the client can still deliver its answers.
    shutdown(server.connection(), SHUT_WR);
    std::string answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);

    EXPECT_FALSE(result.timed_out);
    // Valgrind passes on the client's own status when it has found nothing.
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    // With --quiet, valgrind writes only what it finds.
    EXPECT_EQ(result.err.find("=="), std::string::npos) << result.err;
    // The password typed twice goes out once, and the name given for the redirect is not sent. The
    // missing file of the second ending adds no bytes, so both endings expect the same answers.
    std::string expected = message(OP_IDENTIFIER, "20417") + message(OP_SET_PASSWORD, "clave") +
                           message(OP_PASSWORD, "clave") + message(OP_READ_LINE, "comentario") +
                           upload_messages(std::string(UPLOAD_SIZE, 'q'));
    EXPECT_EQ(answers, expected);
}

// The names become part of the test names, where GoogleTest takes no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Session, MemcheckTest,
                         ::testing::Values(Ending{"Closed", message(OP_CLOSE), 0},
                                           Ending{"MissingFile", message(OP_SEND_FILE, "no_existe"),
                                                  1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
