// One server per storage folder: a second one is refused while the first lives, and so is a
// restart before the first one's sessions have ended, so that no start-up removes the staged
// files of a session that is still to commit them.
#include "protocol/message.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

TEST(SecondServerTest, ASecondServerOnTheFolderIsRefusedAndTheStaffListingStillReads) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    ServerProcess first({"-d", store, "x.c"});
    ASSERT_NE(first.port(), 0) << first.report();

    ServerProcess second({"-d", store, "x.c"});
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.report().find("la carpeta " + store + " ya la usa otro servidor (proceso " +
                                   std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.report();

    // The staff's listing takes no lock and writes nothing.
    ClientResult listing = run_server_command({"-d", store, "--lista"});
    EXPECT_EQ(listing.status, 0) << listing.out;
    EXPECT_EQ(listing.out.rfind("identificador\t", 0), 0u) << listing.out;
}

TEST(SecondServerTest, AStartDuringTheStopGraceLeavesTheSessionInFlightToCommit) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    ServerProcess first({"-d", store, "tarea.s"});
    ASSERT_NE(first.port(), 0) << first.report();
    WireClient client(first.port());
    ASSERT_EQ(client.sign_in("A1", "clave1"), OP_SET_PASSWORD) << client.text;
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    client.upload("nop\n");
    ASSERT_EQ(client.next_command(), OP_READ_LINE) << client.text;

    // Staged and waiting at the comment while the first server stops and another one starts.
    first.send_signal(SIGTERM);
    ASSERT_TRUE(first.wait_report("deteniendo")) << first.report();
    ServerProcess restarted({"-d", store, "tarea.s"});
    EXPECT_EQ(restarted.port(), 0);
    EXPECT_EQ(restarted.wait_exit(), 1);
    EXPECT_NE(restarted.report().find("ya la usa otro servidor"), std::string::npos)
        << restarted.report();

    client.answer(OP_READ_LINE, "hecho");
    unsigned char command;
    while ((command = client.next_command()) != OP_CLOSE && command != 0) {
    }
    EXPECT_EQ(command, OP_CLOSE) << client.text;
    EXPECT_EQ(first.wait_exit(), 0) << first.report();
    EXPECT_EQ(read_file(store + "/A1/0001/tarea.s"), "nop\n");
    EXPECT_TRUE(sums_verify(store + "/A1/0001"));

    // Once the first server has gone, the next one starts and keeps the version.
    ServerProcess next({"-d", store, "tarea.s"});
    EXPECT_NE(next.port(), 0) << next.report();
    EXPECT_EQ(folder_names(store + "/A1"), (std::vector<std::string>{"0001", "ultima"}));
}

TEST(SecondServerTest, AFolderNamedThroughALinkIsServedAndIsTheSameFolderForTheLock) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    std::filesystem::create_directories(store);
    std::filesystem::create_directory_symlink(store, scratch / "enlace");
    ServerProcess through_link({"-d", scratch / "enlace", "tarea.s"});
    ASSERT_NE(through_link.port(), 0) << through_link.report();
    WireClient client(through_link.port());
    ASSERT_EQ(client.sign_in("A1", "clave1"), OP_SET_PASSWORD) << client.text;
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    client.upload("nop\n");
    unsigned char command;
    while ((command = client.next_command()) != OP_CLOSE && command != 0) {
        if (command == OP_READ_LINE)
            client.answer(OP_READ_LINE, "hecho");
    }
    EXPECT_EQ(command, OP_CLOSE) << client.text;
    EXPECT_TRUE(sums_verify(store + "/A1/0001"));

    ServerProcess direct({"-d", store, "tarea.s"});
    EXPECT_EQ(direct.wait_exit(), 1);
    EXPECT_NE(direct.report().find("ya la usa otro servidor"), std::string::npos)
        << direct.report();
}
