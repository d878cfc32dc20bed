// A session whose listening process is killed (SIGKILL, the listener alone, as the kernel's
// out-of-memory killer might): the session stops as at a stop signal, tells the student and
// stores nothing, instead of running on beside a restarted server; its staging folder, which
// the killed keeper held, goes at the next start.
#include "protocol/message.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <csignal>
#include <gtest/gtest.h>

TEST(OrphanSessionTest, ASessionStopsWhenItsListenerIsKilled) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    ServerProcess server({"-d", store, "-t", "120", "-i", "100", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.sign_in("A1", "clave1");
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    client.announce(10000);
    client.block(std::string(4096, 'x'));
    client.text.clear();

    server.send_signal(SIGKILL);
    server.wait_exit();
    // Well before the answer limit, the session ends by itself and says why.
    EXPECT_EQ(client.next_command(), 0);
    EXPECT_NE(client.text.find("El servidor se esta deteniendo"), std::string::npos) << client.text;
    EXPECT_TRUE(server.wait_report("servidor detenido")) << server.report();
    std::vector<std::string> left = folder_names(store + "/A1");
    ASSERT_EQ(left.size(), 1u) << "only the staging folder is left";
    EXPECT_EQ(left[0].rfind(".staging-", 0), 0u) << left[0];

    ServerProcess restarted({"-d", store, "tarea.s"});
    ASSERT_NE(restarted.port(), 0) << restarted.report();
    EXPECT_EQ(folder_names(store + "/A1"), std::vector<std::string>{})
        << "nothing of the session is kept";
}
