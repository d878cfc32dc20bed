// Reports of failures on standard error keep their place after what the client printed on
// standard output, when both go to one file.
#include "support/client_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the client with standard error sent where standard output goes.
const std::vector<std::string> SHARED_OUTPUT = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};

TEST(ReportTest, ConnectNoticeComesBeforeTheReportOnASharedFile) {
    // Port 0 is refused by the connect.
    ClientResult result = run_client({"-p", "0", "-s", "127.0.0.1"}, {.wrapper = SHARED_OUTPUT});
    EXPECT_EQ(result.status, 1);
    const std::string expected = "CLIENT intentando conectarse al socket \nNO se conecta: ";
    EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
    EXPECT_EQ(result.err, "");
}

} // namespace
