// Text that a hostile client sends, through the real server: escaped alike wherever it lands
// (the report, entrega.txt, the receipt, the staff's listing), and echoed in the report only in
// a few bytes, never a refused identifier's own.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <gtest/gtest.h>

namespace {

// Returns the report's line that holds text (without its newline), or an empty string.
std::string line_with(const std::string& report, const std::string& text) {
    size_t at = report.find(text);
    if (at == std::string::npos)
        return "";
    size_t start = report.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return report.substr(start, report.find('\n', at) - start);
}

// The longest report line about one echo: the time, the session, the address, the words and
// 32 bytes of echo with "...".
constexpr size_t ECHO_LINE_MAX = 160;

} // namespace

TEST(ClientTextTest, ControlsAndBidirectionalMarksOfACommentLandEscapedEverywhere) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // A right-to-left override, a raw CSI byte, an encoded U+009B and a zero-width no-break space,
    // among letters that stay as they are.
    const std::string comment = "\xe2\x80\xae"
                                "fdp \x9b"
                                "2J \xc2\x9b"
                                "2J \xef\xbb\xbf"
                                "est\xc3\xa1";
    const std::string escaped = "\\xe2\\x80\\xae"
                                "fdp \\x9b"
                                "2J \\xc2\\x9b"
                                "2J \\xef\\xbb\\xbf"
                                "est\xc3\xa1";
    const std::string receipt = wire_hand_in(server.port(), "A1", "clave1", {""}, comment);
    ASSERT_NE(receipt, "") << server.report();
    EXPECT_NE(receipt.find("Comentario: " + escaped + "\n"), std::string::npos) << receipt;
    ASSERT_TRUE(server.wait_report("entrega completa")) << server.report();
    EXPECT_NE(read_file(store + "/A1/0001/entrega.txt").find("comentario: " + escaped + "\n"),
              std::string::npos)
        << read_file(store + "/A1/0001/entrega.txt");
    // The report echoes the comment's first 32 bytes, escaped.
    EXPECT_NE(server.report().find("comentario: \"\\xe2\\x80\\xae"
                                   "fdp \\x9b"
                                   "2J \\xc2\\x9b"
                                   "2...\""),
              std::string::npos)
        << server.report();

    ClientResult listing = run_server_command({"-d", store, "--lista"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("\tno\t0\tno\t\t\t\t" + escaped + "\n"), std::string::npos)
        << listing.out;

    for (const std::string& text :
         {receipt, read_file(store + "/A1/0001/entrega.txt"), server.report(), listing.out})
        for (const char* raw : {"\xe2\x80\xae", "\x9b", "\xc2\x9b", "\xef\xbb\xbf"})
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
}

TEST(ClientTextTest, ALongCommentIsStoredWholeAndEchoedInAFewBytes) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::string comment(4000, '\x1b');
    std::string escaped;
    for (size_t i = 0; i < comment.size(); ++i)
        escaped += "\\x1b";
    ASSERT_NE(wire_hand_in(server.port(), "A1", "clave1", {""}, comment), "") << server.report();
    ASSERT_TRUE(server.wait_report("entrega completa")) << server.report();
    EXPECT_NE(read_file(store + "/A1/0001/entrega.txt").find("comentario: " + escaped + "\n"),
              std::string::npos);
    std::string line = line_with(server.report(), "comentario: ");
    EXPECT_NE(line.find("comentario: \"\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b...\""),
              std::string::npos)
        << line;
    EXPECT_LE(line.size(), ECHO_LINE_MAX) << line;
}

TEST(ClientTextTest, ARefusedIdentifierCostsABoundedLineWithNoneOfItsBytes) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // What a careless student types at the identifier's prompt: a password, long or short.
    struct Case {
        std::string typed;
        std::string reported;
    };
    std::string long_password;
    while (long_password.size() < 4000)
        long_password += "Secreto\x01";
    const Case cases[] = {
        {long_password, "identificador rechazado: 4000 bytes, mas de 32"},
        {"Secreto-2027", "identificador rechazado: 12 bytes, el 8 no es letra ni cifra"},
        {"Secreto \xc3\xb1", "identificador rechazado: 10 bytes, el 8 no es letra ni cifra"},
    };
    for (const Case& c : cases) {
        WireClient client(server.port());
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER);
        client.answer(OP_IDENTIFIER, c.typed);
        EXPECT_EQ(client.next_command(), 0) << "refused, without the close command";
        ASSERT_TRUE(server.wait_report(c.reported)) << server.report();
        std::string line = line_with(server.report(), c.reported);
        EXPECT_LE(line.size(), ECHO_LINE_MAX) << line;
    }
    EXPECT_EQ(server.report().find("Secreto"), std::string::npos) << server.report();
}
