// The client built with the course's authority against scripted servers: the dialogue goes on
// only inside TLS, a handshake cut short and clear bytes after it end the client with status 1,
// and -v shows the fingerprint of the certificate it trusts.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include "protocol/message.h"
#include "server/tls_context.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>

namespace {

const std::string CERTIFICATES = TEST_CERTIFICATES;
const std::string TEXT = "Un texto del servidor\n";

// The server's end of a TLS connection on a scripted server's accepted connection.
struct ServerEnd {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};

    // Runs the handshake with the tests' server certificate. Returns true when it succeeded.
    bool accept(int connection) {
        std::string why;
        context.reset(server_tls_context(read_file(CERTIFICATES + "/server.pem"),
                                         read_file(CERTIFICATES + "/server.key"), &why));
        if (!context)
            return false;
        ssl.reset(SSL_new(context.get()));
        return SSL_set_fd(ssl.get(), connection) == 1 && SSL_accept(ssl.get()) == 1;
    }
    // Sends bytes encrypted. Returns true when all were sent.
    bool send(const std::string& bytes) {
        return SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
};

// Returns the SHA-256 fingerprint of the PEM certificate at path as the library's command line
// tool computes it ("AB:CD:..."), or "" when it cannot.
std::string fingerprint_of(const std::string& path) {
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + path + "'";
    FILE* tool = popen(command.c_str(), "r");
    if (tool == nullptr)
        return "";
    char line[256] = "";
    bool read = fgets(line, sizeof line, tool) != nullptr;
    pclose(tool);
    std::string text = read ? line : "";
    size_t equals = text.find('=');
    return equals == std::string::npos ? "" : text.substr(equals + 1, text.find('\n') - equals - 1);
}

} // namespace

TEST(EncryptedClientTest, ShowsWhatComesEncryptedAndRefusesClearBytesAfterTheHandshake) {
    const std::string message = header_bytes(OP_DATA, static_cast<int32_t>(TEXT.size())) + TEXT;
    for (bool clear_after : {false, true}) {
        ScriptedServer server;
        ClientProcess client({"-p", server.port_text(), "-s", "127.0.0.1"},
                             {.program = ENCRYPTED_CLIENT});
        ASSERT_TRUE(server.accept());
        ServerEnd end;
        ASSERT_TRUE(end.accept(server.connection()));
        if (clear_after)
            server.send(message + header_bytes(OP_CLOSE, 0));
        else
            ASSERT_TRUE(end.send(message + header_bytes(OP_CLOSE, 0)));
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, clear_after ? 1 : 0) << result.err;
        EXPECT_EQ(result.out, clear_after ? "" : TEXT + "Cerrando la conexion\n") << result.err;
        if (clear_after) {
            EXPECT_NE(result.err.find("CLIENTE falla al obtener el comando"), std::string::npos)
                << result.err;
        }
    }
}

TEST(EncryptedClientTest, AHandshakeCutShortEndsTheClientWithItsText) {
    ScriptedServer server;
    ClientProcess client({"-p", server.port_text(), "-s", "127.0.0.1"},
                         {.program = ENCRYPTED_CLIENT});
    ASSERT_TRUE(server.accept());
    // The first bytes of the client's hello: a handshake record.
    EXPECT_EQ(server.receive(1), "\x16");
    server.close_connection();
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "La conexion cifrada con el servidor se corto antes de establecerse\n");
}

TEST(EncryptedClientTest, TheVersionBannerIsFollowedByTheFingerprintOfTheCoursesCertificate) {
    ClientResult result = run_client({"-v"}, {.program = ENCRYPTED_CLIENT});
    EXPECT_EQ(result.status, 0);
    ASSERT_NE(fingerprint_of(CERTIFICATES + "/authority.pem"), "");
    EXPECT_EQ(result.err, "Ondrevia(cliente) " CLIENT_VERSION "\n"
                          "Huella SHA-256 del certificado del servidor: " +
                              fingerprint_of(CERTIFICATES + "/authority.pem") + "\n");
}
