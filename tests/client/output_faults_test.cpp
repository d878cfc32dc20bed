// Output faults: standard output on a full device, on a pipe whose reader has gone, and a
// redirected file on a full file system. The client ends with status 1, never by a signal, and
// what it received and handed on before the fault is not lost.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"
#include "support/small_file_system.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int CLIENT_TIME_LIMIT_MS = 30000;
constexpr size_t UPLOAD_SIZE = 5000;
// Larger than the full file system below, and than every buffer in between.
constexpr size_t FLOOD_SIZE = 256 * 1024;

// A scratch folder holding a file to upload.
class Folder : public ScratchFolder {
  public:
    Folder() {
        for (size_t i = 0; i < UPLOAD_SIZE; ++i)
            upload_ += static_cast<char>('a' + i % 26);
        write_file(*this / "tarea.s", upload_);
    }
    const std::string& upload() const { return upload_; }

  private:
    std::string upload_;
};

struct SessionRun {
    ClientResult result;
    std::string answers;
};

// Runs a session in which the server sends commands, then ends its side and reads the answers.
SessionRun run_session(const std::string& commands, const ClientOptions& options) {
    ScriptedServer server;
    ClientProcess client(server_args(server), options);
    SessionRun run;
    if (server.accept()) {
        server.send(commands);
        shutdown(server.connection(), SHUT_WR);
        run.answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    }
    run.result = client.wait(CLIENT_TIME_LIMIT_MS);
    return run;
}

// A line and an upload go out before the text that cannot be shown.
std::string session_with_text() {
    return header_bytes(OP_READ_LINE, 0) + message(OP_SEND_FILE, "tarea.s") +
           message(OP_DATA, "texto\n") + header_bytes(OP_CLOSE, 0);
}

std::string answers_before_text(const Folder& folder) {
    return header_bytes(OP_READ_LINE, 7) + "comenta" + upload_messages(folder.upload());
}

TEST(FaultsTest, StandardOutputOnAFullDeviceEndsWithStatusOne) {
    Folder folder;
    SessionRun run = run_session(session_with_text(), {.stdin_data = "comenta\n",
                                                       .working_directory = folder.path(),
                                                       .stdout_path = "/dev/full"});
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.answers, answers_before_text(folder));
}

TEST(FaultsTest, CloseNoticeOnAFullDeviceEndsWithStatusOne) {
    SessionRun run = run_session(header_bytes(OP_CLOSE, 0), {.stdout_path = "/dev/full"});
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.status, 1);
}

TEST(FaultsTest, StandardOutputOnAPipeWithoutReaderEndsWithStatusOneNotASignal) {
    Folder folder;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    SessionRun run = run_session(
        session_with_text(),
        {.stdin_data = "comenta\n", .working_directory = folder.path(), .stdout_fd = ends[1]});
    close(ends[1]);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.signal, 0) << strsignal(run.result.signal);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.answers, answers_before_text(folder));
}

TEST(FaultsTest, RedirectedFileOnAFullFileSystemEndsWithStatusOneAndKeepsWhatFit) {
    SmallFileSystem small("64k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.error();
    std::string flood(FLOOD_SIZE, 'z');
    std::string commands = header_bytes(OP_REDIRECT_OUTPUT, 0) + message(OP_DATA, "antes\n") +
                           message(OP_DATA, flood) + header_bytes(OP_CLOSE, 0);
    SessionRun run =
        run_session(commands, {.stdin_data = "recibo.txt\n", .working_directory = small.path()});
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "La salida sera redirigida a un fichero.\nNombre del fichero "
                              "(ENTER para salida por pantalla) ?? ");
    // The text that fit is in the file, in order: all of the first, the start of the second.
    std::string kept = read_file(small.path() + "/recibo.txt");
    std::string sent = "antes\n" + flood;
    EXPECT_GT(kept.size(), std::string("antes\n").size());
    EXPECT_LT(kept.size(), sent.size());
    EXPECT_EQ(kept, sent.substr(0, kept.size()));
}

} // namespace
