// The server with -c and -K against the real clients: a whole hand-in over TLS with the client
// built with the course's authority, the plain client told where to get that one, every server
// that client cannot trust refused before a byte of the dialogue, and what a capture of the
// connection shows of a password.
#include "protocol/tls/layer.h"
#include "server/certificates.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/wire_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string CERTIFICATES = TEST_CERTIFICATES;
const std::string WELCOME = "*** Servidor de entregas de Ondrevia ***";
const std::string PLAIN_CLIENT_TEXT =
    "Este servidor solo acepta conexiones cifradas del cliente del curso. Descargue ese cliente "
    "de la pagina de la asignatura o pidalo al profesorado. Se cierra la conexion.\n";

// Returns the server's arguments that store into folder and encrypt with the certificate name
// of the tests' (server, expired...), for the one file tarea.s.
std::vector<std::string> encrypted_server(const std::string& folder, const std::string& name) {
    return {"-d",     folder,
            "-c",     CERTIFICATES + "/" + name + ".pem",
            "-K",     CERTIFICATES + "/" + name + ".key",
            "tarea.s"};
}

// Runs a whole first hand-in of the student folder's tarea.s as identifier with password typed
// at a terminal, by program (a client) on port. Returns how the client ended.
ClientResult hand_in(const std::string& program, const std::string& port, const std::string& folder,
                     const std::string& password) {
    ClientProcess client({"-p", port, "-s", "127.0.0.1"}, {.stdin_data = "20417\nbien\n\n",
                                                           .use_terminal = true,
                                                           .working_directory = folder,
                                                           .program = program});
    if (client.wait_terminal("Password: ")) {
        client.type(password + "\n");
        if (client.wait_terminal("anteriormente: "))
            client.type(password + "\n");
    }
    return client.wait();
}

// Returns the text of an OpenSSL configuration file whose TLS defaults, for every program that
// reads it, offer the key exchange group alone.
std::string configuration_with_only(const std::string& group) {
    return "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
           "[defaults]\nGroups = " +
           group + "\n";
}

// Names, while it lives, the OpenSSL configuration file that the programs started meanwhile find
// in their environment.
struct ConfigurationFile {
    explicit ConfigurationFile(const std::string& path) { setenv("OPENSSL_CONF", path.c_str(), 1); }
    ~ConfigurationFile() { unsetenv("OPENSSL_CONF"); }
    ConfigurationFile(const ConfigurationFile&) = delete;
    ConfigurationFile& operator=(const ConfigurationFile&) = delete;
};

// Returns what ssl reads until the welcome has come, or until its connection ends or fails.
std::string read_to_welcome(SSL* ssl) {
    std::string got;
    char buffer[4096];
    while (got.find(WELCOME) == std::string::npos) {
        int read = SSL_read(ssl, buffer, sizeof buffer);
        if (read <= 0)
            break;
        got.append(buffer, static_cast<size_t>(read));
    }
    return got;
}

// Shakes hands with the server on port as a client that offers the one TLS 1.2 suite (tls12) or
// TLS 1.3 suite (otherwise) named suite, and the signature algorithms signatures alone when they
// are given, and reads the session's first bytes. Returns what it read after the handshake, or
// "" when the handshake failed or the suite was not the one taken; every wait is bounded by the
// socket's own limit.
std::string first_bytes_in_suite(int port, const std::string& suite, bool tls12,
                                 const std::string& signatures = "") {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    bool offered =
        context != nullptr && prepare_tls_context(context) == 0 &&
        (signatures.empty() || SSL_CTX_set1_sigalgs_list(context, signatures.c_str()) == 1) &&
        (tls12 ? SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_cipher_list(context, suite.c_str()) == 1
               : SSL_CTX_set_ciphersuites(context, suite.c_str()) == 1);
    int connection = offered ? connect_loopback(port) : -1;
    struct timeval limit = {30, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = connection >= 0 ? SSL_new(context) : nullptr;
    std::string got;
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_connect(ssl) == 1 &&
        SSL_get_cipher_name(ssl) == suite) {
        got = read_to_welcome(ssl);
    }
    SSL_free(ssl);
    if (connection >= 0)
        close(connection);
    SSL_CTX_free(context);
    return got;
}

// Connects to the server on port, waits delay before it starts the handshake, as a slow
// client would, then reads up to the welcome and hangs up. Returns whether it was welcomed.
bool welcomed_after(int port, std::chrono::milliseconds delay) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    int connection =
        context != nullptr && prepare_tls_context(context) == 0 ? connect_loopback(port) : -1;
    struct timeval limit = {30, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::this_thread::sleep_for(delay);
    SSL* ssl = connection >= 0 ? SSL_new(context) : nullptr;
    std::string got;
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_connect(ssl) == 1) {
        got = read_to_welcome(ssl);
    }
    SSL_free(ssl);
    if (connection >= 0)
        close(connection);
    SSL_CTX_free(context);
    return got.find(WELCOME) != std::string::npos;
}

} // namespace

// The session's limits count from its start, the handshake's time among them: the time it
// reports at its end includes a slow client's wait before its handshake.
TEST(EncryptionTest, TheSessionsClockRunsThroughTheHandshake) {
    ScratchFolder scratch;
    ServerProcess server(encrypted_server(scratch / "entregas", "server"));
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_TRUE(welcomed_after(server.port(), std::chrono::milliseconds(1500)));
    ASSERT_TRUE(server.wait_report("fin de la sesion: ")) << server.report();
    const std::string report = server.report();
    size_t after = report.find(", tras ", report.find("fin de la sesion: "));
    ASSERT_NE(after, std::string::npos) << report;
    EXPECT_GE(atof(report.c_str() + after + strlen(", tras ")), 1.4) << report;
}

// The server's machine and the student's may each have an OpenSSL configuration made for other
// programs; what either end offers is its own. Here the two files leave no key exchange in common.
TEST(EncryptionTest, NeitherEndTakesWhatItAllowsFromAConfigurationFileOfOpenSsl) {
    ScratchFolder scratch;
    write_file(scratch / "alumno/tarea.s", "\tret\n");
    write_file(scratch / "servidor.cnf", configuration_with_only("P-521"));
    write_file(scratch / "alumno.cnf", configuration_with_only("X25519"));
    std::unique_ptr<ServerProcess> server;
    {
        ConfigurationFile server_configuration(scratch / "servidor.cnf");
        server = std::make_unique<ServerProcess>(encrypted_server(scratch / "entregas", "server"));
    }
    ASSERT_NE(server->port(), 0) << server->report();
    ConfigurationFile client_configuration(scratch / "alumno.cnf");
    ClientResult result =
        hand_in(ENCRYPTED_CLIENT, server->port_text(), scratch / "alumno", "Cl4ve!");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(scratch / "entregas/20417/0001/tarea.s"), "\tret\n") << server->report();
}

TEST(EncryptionTest, AWholeHandInGoesOverTlsAndThePlainClientIsToldToGetTheCoursesOne) {
    ScratchFolder scratch;
    write_file(scratch / "alumno/tarea.s", "\tmovl $1, %eax\n\tret\n");
    // With an EC key and with an RSA one, each signing its handshakes from the keeper.
    for (const std::string name : {"server_rsa", "server"}) {
        ServerProcess rsa_or_ec(encrypted_server(scratch / ("entregas_" + name), name));
        ASSERT_NE(rsa_or_ec.port(), 0) << rsa_or_ec.report();
        ClientResult result =
            hand_in(ENCRYPTED_CLIENT, rsa_or_ec.port_text(), scratch / "alumno", "Cl4ve!");
        EXPECT_EQ(result.status, 0) << name << ": " << result.out << result.err;
        EXPECT_EQ(result.err, "") << name;
        EXPECT_NE(result.out.find("Entrega registrada como version 0001."), std::string::npos)
            << name << ": " << result.out;
        EXPECT_EQ(read_file(scratch / ("entregas_" + name + "/20417/0001/tarea.s")),
                  "\tmovl $1, %eax\n\tret\n")
            << name;
    }
    ServerProcess server(encrypted_server(scratch / "entregas", "server"));
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(server.report().find("solo conexiones cifradas"), std::string::npos);

    // Today's client waits for the server to speak first: it is told in clear, and fails.
    ClientResult plain = run_client({"-p", server.port_text(), "-s", "127.0.0.1"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "\n\a\a" + PLAIN_CLIENT_TEXT) << plain.err;
    EXPECT_TRUE(server.wait_report("el cliente no inicia el cifrado")) << server.report();
}

// The session's program makes its context with less of OpenSSL than the other programs start:
// every suite that it allows still serves, with an EC key and with an RSA one, in each way of
// signing that the client may offer alone.
TEST(EncryptionTest, TheSessionServesInEverySuiteItAllows) {
    ScratchFolder scratch;
    ServerProcess server(encrypted_server(scratch / "entregas", "server"));
    ASSERT_NE(server.port(), 0) << server.report();
    ServerProcess rsa(encrypted_server(scratch / "entregas_rsa", "server_rsa"));
    ASSERT_NE(rsa.port(), 0) << rsa.report();
    struct Case {
        std::string suite;
        bool tls12;
        ServerProcess* server = nullptr;
        std::string signatures;
    };
    const Case cases[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true, &server},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", true, &server},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true, &server},
        {"TLS_AES_128_GCM_SHA256", false, &server},
        {"TLS_AES_256_GCM_SHA384", false, &server},
        {"TLS_CHACHA20_POLY1305_SHA256", false, &server},
        {"ECDHE-RSA-AES128-GCM-SHA256", true, &rsa, "RSA+SHA256"},
        {"ECDHE-RSA-AES256-GCM-SHA384", true, &rsa, "RSA+SHA384"},
        {"ECDHE-RSA-CHACHA20-POLY1305", true, &rsa, "rsa_pss_rsae_sha256"},
        {"TLS_AES_128_GCM_SHA256", false, &rsa, "rsa_pss_rsae_sha256"},
        {"TLS_AES_256_GCM_SHA384", false, &rsa, "rsa_pss_rsae_sha512"},
    };
    for (const Case& c : cases)
        EXPECT_NE(
            first_bytes_in_suite(c.server->port(), c.suite, c.tls12, c.signatures).find(WELCOME),
            std::string::npos)
            << c.suite << " " << c.signatures << ": " << c.server->report();
}

TEST(EncryptionTest, TheEncryptedClientRefusesEveryServerItCannotTrustBeforeTheDialogue) {
    ScratchFolder scratch;
    struct Case {
        std::string name;
        std::vector<std::string> server_args;
        std::string server_name; // the -s argument; empty: no -s
        std::string text;
    };
    const std::vector<Case> cases = {
        {"another name", encrypted_server(scratch / "a", "other_name"), "localhost",
         "El certificado del servidor no es para el nombre localhost: no se ha enviado nada\n"},
        {"another address", encrypted_server(scratch / "b", "other_name"), "127.0.0.1",
         "El certificado del servidor no es para el nombre 127.0.0.1: no se ha enviado nada\n"},
        // Without -s, the name checked is the default address.
        {"the default address", encrypted_server(scratch / "g", "other_name"), "",
         "El certificado del servidor no es para el nombre " DEFAULT_SERVER_ADDRESS
         ": no se ha enviado nada\n"},
        {"expired", encrypted_server(scratch / "c", "expired"), "localhost",
         "El certificado del servidor ha caducado o aun no es valido: no se ha enviado nada\n"},
        {"not yet valid", encrypted_server(scratch / "d", "not_yet"), "127.0.0.1",
         "El certificado del servidor ha caducado o aun no es valido: no se ha enviado nada\n"},
        {"another authority", encrypted_server(scratch / "e", "foreign"), "localhost",
         "El certificado del servidor no es el del curso: no se ha enviado nada\n"},
        {"a plain server",
         {"-d", scratch / "f", "tarea.s"},
         "127.0.0.1",
         "El servidor no usa conexion cifrada: no es el servidor del curso o no esta bien "
         "configurado: no se ha enviado nada\n"},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.server_args);
        ASSERT_NE(server.port(), 0) << c.name << ": " << server.report();
        std::vector<std::string> args = {"-p", server.port_text()};
        if (!c.server_name.empty())
            args.insert(args.end(), {"-s", c.server_name});
        ClientResult result =
            run_client(args, {.stdin_data = "20417\n", .program = ENCRYPTED_CLIENT});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, c.text) << c.name;
        EXPECT_EQ(result.out, "") << c.name << ": nothing of the dialogue is shown";
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(), 0) << c.name;
        EXPECT_EQ(server.report().find("identificador aceptado"), std::string::npos)
            << c.name << ": " << server.report();
    }
}

TEST(EncryptionTest, APasswordCrossesTheNetworkInClearOnlyWithoutEncryption) {
    ScratchFolder scratch;
    write_file(scratch / "alumno/tarea.s", "contenido de la tarea\n");
    // As much as a password holds: eight bytes.
    const std::string password = "Qz7#kw9!";
    struct Case {
        std::string name;
        std::vector<std::string> server_args;
        std::string program;
        bool visible;
    };
    const std::vector<Case> cases = {
        {"plain", {"-d", scratch / "plano", "tarea.s"}, ONDREVIA_BINARY, true},
        {"encrypted", encrypted_server(scratch / "cifrado", "server"), ENCRYPTED_CLIENT, false},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.server_args);
        ASSERT_NE(server.port(), 0) << c.name << ": " << server.report();
        TcpRelay relay(server.port());
        ClientResult result = hand_in(c.program, relay.port_text(), scratch / "alumno", password);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.out << result.err;
        std::string capture = relay.capture();
        EXPECT_EQ(capture.find(password) != std::string::npos, c.visible) << c.name;
        EXPECT_EQ(capture.find("contenido de la tarea") != std::string::npos, c.visible) << c.name;
        EXPECT_EQ(capture.find(WELCOME) != std::string::npos, c.visible) << c.name;
    }
}

TEST(EncryptionTest, TheServerDoesNotStartWithoutACertificateAndItsOwnKey) {
    ScratchFolder scratch;
    const std::string certificate = CERTIFICATES + "/server.pem";
    struct Case {
        std::vector<std::string> args;
        std::string reported;
    };
    std::vector<Case> cases = {
        {{"-c", certificate}, "-c y -K van juntos"},
        {{"-K", CERTIFICATES + "/server.key"}, "-c y -K van juntos"},
        {{"-c", certificate, "-K", CERTIFICATES + "/foreign.key"},
         "la clave no es la del certificado"},
        {{"-c", CERTIFICATES + "/server.key", "-K", CERTIFICATES + "/server.key"},
         "el certificado no es un certificado PEM"},
        {{"-c", certificate, "-K", certificate}, "la clave no es una clave privada PEM"},
        {{"-c", certificate, "-K", scratch / "no-hay"}, "no se puede leer " + scratch / "no-hay"},
    };
    // A key that only a session holding it could sign with is refused, never handed out.
    EVP_PKEY* edwards = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string why;
    ASSERT_EQ(write_private_key(scratch / "ed25519.key", edwards, &why), 0) << why;
    EVP_PKEY_free(edwards);
    cases.push_back({{"-c", certificate, "-K", scratch / "ed25519.key"},
                     "la clave es de tipo ED25519, con el que las sesiones no pueden firmar sin "
                     "tenerla; use una clave EC o RSA"});
    // The names of the files and the certificate go to every session in one message: together
    // they must fit.
    std::vector<std::string> crowded = {"-c", certificate, "-K", CERTIFICATES + "/server.key"};
    for (int i = 0; i < 400; ++i)
        crowded.push_back(std::to_string(1000 + i) + std::string(200, 'x'));
    cases.push_back({crowded, "ocupa demasiado junto con los nombres de los ficheros"});
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", scratch / "entregas", "tarea.s"});
        ServerProcess server(args);
        EXPECT_EQ(server.port(), 0) << c.reported;
        EXPECT_EQ(server.wait_exit(), 1) << c.reported;
        EXPECT_NE(server.report().find(c.reported), std::string::npos) << server.report();
    }
}

TEST(EncryptionTest, TheServerMakesItsOwnKeyAndCertificateForTheNamesGiven) {
    ScratchFolder scratch;
    const std::string folder = scratch / "cert";
    ServerProcess maker({"--certificado", folder, "127.0.0.1", "localhost"});
    EXPECT_EQ(maker.wait_exit(), 0) << maker.report();
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"certificado.pem", "clave.pem"}));
    struct stat status {};
    ASSERT_EQ(stat((folder + "/clave.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // The certificate and its key serve, and the client that trusts the course's authority
    // alone does not take it.
    ServerProcess server({"-d", scratch / "entregas", "-c", folder + "/certificado.pem", "-K",
                          folder + "/clave.pem", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    ClientResult result =
        run_client({"-p", server.port_text(), "-s", "localhost"}, {.program = ENCRYPTED_CLIENT});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "El certificado del servidor no es el del curso: no se ha enviado nada\n");

    // Nothing made is ever replaced.
    ServerProcess again({"--certificado", folder, "127.0.0.1"});
    EXPECT_EQ(again.wait_exit(), 1);
    EXPECT_NE(again.report().find("no se puede crear " + folder + "/clave.pem"), std::string::npos)
        << again.report();

    // A key whose certificate cannot be written is not left behind to stop the next run.
    const std::string other = scratch / "otra";
    write_file(other + "/certificado.pem", "de otro\n");
    ServerProcess refused({"--certificado", other, "127.0.0.1"});
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_EQ(folder_names(other), (std::vector<std::string>{"certificado.pem"}));
    EXPECT_EQ(read_file(other + "/certificado.pem"), "de otro\n");
}
