// The server's private key stays with the keeper: a session's TLS handshake is signed by the
// keeper over the session's channel, once, for exactly what a handshake signs; the session's
// process, which reads the network, never holds the key.
#include "protocol/tls/layer.h"
#include "server/channel.h"
#include "server/conversation/keeper_signed_key.h"
#include "server/options.h"
#include "server/report.h"
#include "server/store/keeper.h"
#include "server/tls_context.h"
#include "support/client_runner.h"
#include "support/handshake_signatures.h"
#include "support/memory_disk.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string CERTIFICATES = TEST_CERTIFICATES;
const std::string ROOT = "almacen";
constexpr unsigned char DONE = static_cast<unsigned char>(Reply::DONE);
constexpr unsigned char REFUSED = static_cast<unsigned char>(Reply::REFUSED);

// Returns the tests' credentials of the server name (server: EC; server_rsa: RSA).
TlsCredentials credentials_of(const std::string& name) {
    TlsCredentials credentials;
    std::string why;
    EXPECT_EQ(read_pem_credentials(read_file(CERTIFICATES + "/" + name + ".pem"),
                                   read_file(CERTIFICATES + "/" + name + ".key"), &credentials,
                                   &why),
              0)
        << why;
    return credentials;
}

// Returns a signing request of kind over bytes.
ChannelMessage signing_request(HandshakeSigning kind, const std::string& bytes) {
    return ChannelMessage(static_cast<unsigned char>(Request::SIGN_HANDSHAKE))
        .put(static_cast<int64_t>(kind))
        .put(bytes);
}

// A keeper serving one session in a thread, with the credentials of the server name (none when
// empty), and the session's end of the channel.
class SigningKeeper {
  public:
    explicit SigningKeeper(const std::string& name) {
        options_.folder = ROOT.c_str();
        options_.files = {"tarea.s"};
        if (!name.empty())
            options_.tls = credentials_of(name);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        session = ends[1];
        keeper_ = std::thread([this, keeper_end = ends[0]] {
            serve_session(keeper_end, options_, disk_, tag_, keeper_new_identifiers(), nullptr,
                          guesses_);
            close(keeper_end);
        });
        ChannelMessage settings;
        settings_came =
            receive_message(session, &settings) == 1 && settings.kind() == SETTINGS_MESSAGE;
        ServerOptions read;
        std::vector<std::string> names;
        settings_came = settings_came && read_settings(&settings, &read, &names) == 0;
        chain = read.tls.chain;
    }
    ~SigningKeeper() {
        if (session >= 0)
            close(session);
        if (keeper_.joinable())
            keeper_.join();
    }
    SigningKeeper(const SigningKeeper&) = delete;
    SigningKeeper& operator=(const SigningKeeper&) = delete;

    // Sends message and returns the kind of the keeper's reply (0 when the channel ended), with
    // the reply in reply when given.
    unsigned char ask(const ChannelMessage& message, ChannelMessage* reply = nullptr) {
        ChannelMessage got;
        if (send_message(session, message) < 0 || receive_message(session, &got) != 1)
            return 0;
        if (reply != nullptr)
            *reply = got;
        return got.kind();
    }

    // Returns true when the keeper has ended the channel: it serves nothing more.
    bool channel_ended() {
        ChannelMessage got;
        send_message(session, ChannelMessage(static_cast<unsigned char>(Request::DISCARD)));
        return receive_message(session, &got) <= 0;
    }

    int session = -1;
    bool settings_came = false;
    std::string chain; // as the settings carried it

  private:
    MemoryDisk disk_{ROOT};
    Guesses guesses_;
    ServerOptions options_;
    SessionTag tag_{1, "local", ""};
    std::thread keeper_;
};

// Returns the public key of the first certificate of the server name.
EVP_PKEY* public_key_of(const std::string& name) {
    FILE* file = fopen((CERTIFICATES + "/" + name + ".pem").c_str(), "re");
    X509* certificate = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    EVP_PKEY* key = certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
    X509_free(certificate);
    return key;
}

// The DER DigestInfo of a SHA-256 digest of 32 bytes of 0x5a, as PKCS #1 v1.5 signs it.
std::string sha256_digest_info() {
    const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) +
           std::string(32, '\x5a');
}

// Returns the RSA-PSS encoding (SHA-256, MGF1 with SHA-256, a salt of salt bytes) of a digest of
// 32 bytes of 0x17, as the private key of the server name pads it, the block that its private
// operation then signs; "" when it cannot be made.
std::string pss_block(const std::string& name, int salt) {
    FILE* file = fopen((CERTIFICATES + "/" + name + ".key").c_str(), "re");
    EVP_PKEY* key =
        file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    const std::string digest(32, '\x17');
    std::string signature(512, '\0'), block(512, '\0');
    size_t signature_size = signature.size(), block_size = block.size();
    EVP_PKEY_CTX* signing = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    EVP_PKEY_CTX* opening = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    bool made =
        signing != nullptr && opening != nullptr && EVP_PKEY_sign_init(signing) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(signing, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(signing, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(signing, salt) == 1 &&
        EVP_PKEY_sign(signing, reinterpret_cast<unsigned char*>(signature.data()), &signature_size,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1 &&
        EVP_PKEY_verify_recover_init(opening) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(opening, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_verify_recover(
            opening, reinterpret_cast<unsigned char*>(block.data()), &block_size,
            reinterpret_cast<const unsigned char*>(signature.data()), signature_size) == 1;
    EVP_PKEY_CTX_free(signing);
    EVP_PKEY_CTX_free(opening);
    EVP_PKEY_free(key);
    return made ? block.substr(0, block_size) : "";
}

// A handshake's client: the TLS version and signature algorithms it offers.
struct Offer {
    const char* name;
    int version; // TLS1_2_VERSION or TLS1_3_VERSION
    const char* signatures;
};

// Shakes hands between a session's context, whose key signs through the keeper on channel
// (certificate chain chain), and a client that offers offer, over a socket pair. The session's
// wait for the keeper ends at deadline. Returns the session's run_handshake result; the
// signature algorithm the client saw goes to *seen (NID_undef when the handshake failed).
int shake_hands(const std::string& chain, int channel, const Offer& offer,
                WaitClock::time_point deadline, int* seen) {
    std::string why;
    EVP_PKEY* key = keeper_signed_key(chain, channel);
    SSL_CTX* server_context = key != nullptr ? server_tls_context(chain, key, &why) : nullptr;
    EVP_PKEY_free(key);
    EXPECT_NE(server_context, nullptr) << why;
    int pair[2];
    if (server_context == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    *seen = NID_undef;
    std::thread client([&offer, seen, end = pair[1]] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = context != nullptr && prepare_tls_context(context) == 0 &&
                           SSL_CTX_set_min_proto_version(context, offer.version) == 1 &&
                           SSL_CTX_set_max_proto_version(context, offer.version) == 1 &&
                           SSL_CTX_set1_sigalgs_list(context, offer.signatures) == 1
                       ? SSL_new(context)
                       : nullptr;
        if (ssl != nullptr && SSL_set_fd(ssl, end) == 1 && SSL_connect(ssl) == 1)
            SSL_get_peer_signature_type_nid(ssl, seen);
        SSL_free(ssl);
        SSL_CTX_free(context);
        // The session's side reads the end of the connection once the client gives up.
        shutdown(end, SHUT_RDWR);
    });
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(server_context);
    Peer peer{pair[0], deadline};
    bound_keeper_signing(peer);
    int result =
        ssl != nullptr && SSL_set_fd(ssl, pair[0]) == 1 ? run_handshake(peer, ssl, SSL_accept) : -1;
    SSL_free(ssl);
    close(pair[0]);
    client.join();
    close(pair[1]);
    SSL_CTX_free(server_context);
    return result;
}

} // namespace

TEST(KeeperSigningTest, EveryHandshakeIsSignedByTheKeeperWithTheCertificatesKey) {
    struct Case {
        const char* server;
        Offer offer;
        int type; // the signature the client must see
    };
    const Case cases[] = {
        {"server", {"TLS 1.3", TLS1_3_VERSION, "ECDSA+SHA256"}, EVP_PKEY_EC},
        {"server", {"TLS 1.2", TLS1_2_VERSION, "ECDSA+SHA256"}, EVP_PKEY_EC},
        {"server_rsa",
         {"TLS 1.3 PSS SHA-256", TLS1_3_VERSION, "rsa_pss_rsae_sha256"},
         EVP_PKEY_RSA_PSS},
        {"server_rsa",
         {"TLS 1.3 PSS SHA-384", TLS1_3_VERSION, "rsa_pss_rsae_sha384"},
         EVP_PKEY_RSA_PSS},
        {"server_rsa",
         {"TLS 1.3 PSS SHA-512", TLS1_3_VERSION, "rsa_pss_rsae_sha512"},
         EVP_PKEY_RSA_PSS},
        {"server_rsa", {"TLS 1.2 PSS", TLS1_2_VERSION, "rsa_pss_rsae_sha256"}, EVP_PKEY_RSA_PSS},
        {"server_rsa", {"TLS 1.2 PKCS #1", TLS1_2_VERSION, "RSA+SHA256"}, EVP_PKEY_RSA},
    };
    for (const Case& c : cases) {
        SigningKeeper keeper(c.server);
        ASSERT_TRUE(keeper.settings_came) << c.server;
        int seen = NID_undef;
        EXPECT_EQ(shake_hands(keeper.chain, keeper.session, c.offer,
                              WaitClock::now() + std::chrono::seconds(30), &seen),
                  1)
            << c.server << ", " << c.offer.name << ": " << keeper_signing_failure();
        EXPECT_EQ(seen, c.type) << c.server << ", " << c.offer.name;
        EXPECT_EQ(keeper_signing_failure(), nullptr) << c.server << ", " << c.offer.name;
        // The one signature is spent: the keeper signs no second one on that channel.
        EXPECT_EQ(keeper.ask(signing_request(HandshakeSigning::ECDSA_DIGEST, std::string(32, 'a'))),
                  REFUSED)
            << c.server << ", " << c.offer.name;
        EXPECT_TRUE(keeper.channel_ended()) << c.server << ", " << c.offer.name;
    }
}

TEST(KeeperSigningTest, TheKeeperSignsOnceAndOnlyWhatAHandshakeSigns) {
    const std::string digest(32, '\x17');
    // The one request that each key signs, and its signature checked with the certificate's key.
    for (auto [server, kind, bytes] :
         {std::tuple{"server", HandshakeSigning::ECDSA_DIGEST, digest},
          std::tuple{"server_rsa", HandshakeSigning::RSA_PKCS1, sha256_digest_info()},
          std::tuple{"server_rsa", HandshakeSigning::RSA_BLOCK, pss_block("server_rsa", 32)}}) {
        ASSERT_FALSE(bytes.empty()) << server;
        SigningKeeper keeper(server);
        ASSERT_TRUE(keeper.settings_came) << server;
        ChannelMessage reply;
        ASSERT_EQ(keeper.ask(signing_request(kind, bytes), &reply), DONE) << server;
        std::string signature;
        ASSERT_TRUE(reply.take(&signature, HANDSHAKE_SIGNATURE_MAX) && reply.finished());
        EVP_PKEY* key = public_key_of(server);
        EXPECT_TRUE(handshake_signature_verifies(key, kind, bytes, signature)) << server;
        EVP_PKEY_free(key);
        // A second request, even one the first's copy, ends the channel unanswered.
        EXPECT_EQ(keeper.ask(signing_request(kind, bytes)), REFUSED) << server;
        EXPECT_TRUE(keeper.channel_ended()) << server;
    }

    // Every other request is refused, and ends the channel, before anything is signed.
    std::string random_block(256, '\0');
    for (size_t i = 0; i < random_block.size(); ++i)
        random_block[i] = static_cast<char>((i * 131 + 7) & 0x7f);
    random_block.back() = '\xbc';
    struct Case {
        const char* name;
        const char* server; // "" for a server without TLS
        ChannelMessage request;
        bool after_identifier = false;
    };
    const Case cases[] = {
        {"a server without TLS", "", signing_request(HandshakeSigning::ECDSA_DIGEST, digest)},
        {"after the identifier", "server", signing_request(HandshakeSigning::ECDSA_DIGEST, digest),
         true},
        {"a digest longer than SHA-512's", "server",
         signing_request(HandshakeSigning::ECDSA_DIGEST, std::string(65, 'a'))},
        {"an empty digest", "server", signing_request(HandshakeSigning::ECDSA_DIGEST, "")},
        {"an RSA block for an EC key", "server",
         signing_request(HandshakeSigning::RSA_BLOCK, random_block)},
        {"a digest for an RSA key", "server_rsa",
         signing_request(HandshakeSigning::ECDSA_DIGEST, digest)},
        {"a block shorter than the modulus", "server_rsa",
         signing_request(HandshakeSigning::RSA_BLOCK, random_block.substr(1))},
        {"a block longer than the modulus", "server_rsa",
         signing_request(HandshakeSigning::RSA_BLOCK, random_block + "\xbc")},
        {"a block of the modulus's size that is no PSS encoding", "server_rsa",
         signing_request(HandshakeSigning::RSA_BLOCK, random_block)},
        {"a PSS encoding whose salt is not as long as its digest", "server_rsa",
         signing_request(HandshakeSigning::RSA_BLOCK, pss_block("server_rsa", 20))},
        {"a PKCS #1 request that is no DigestInfo", "server_rsa",
         signing_request(HandshakeSigning::RSA_PKCS1, digest)},
        {"a DigestInfo with bytes after it", "server_rsa",
         signing_request(HandshakeSigning::RSA_PKCS1, sha256_digest_info() + "x")},
        {"a kind of its own", "server", signing_request(static_cast<HandshakeSigning>(7), digest)},
        {"no bytes", "server",
         ChannelMessage(static_cast<unsigned char>(Request::SIGN_HANDSHAKE))
             .put(static_cast<int64_t>(HandshakeSigning::ECDSA_DIGEST))},
        {"a field more", "server",
         signing_request(HandshakeSigning::ECDSA_DIGEST, digest).put(int64_t{1})},
    };
    for (const Case& c : cases) {
        SigningKeeper keeper(c.server);
        ASSERT_TRUE(keeper.settings_came) << c.name;
        if (c.after_identifier) {
            ASSERT_EQ(keeper.ask(ChannelMessage(static_cast<unsigned char>(Request::IDENTIFY))
                                     .put(std::string("A1"))),
                      static_cast<unsigned char>(Reply::NEW))
                << c.name;
        }
        EXPECT_EQ(keeper.ask(c.request), REFUSED) << c.name;
        EXPECT_TRUE(keeper.channel_ended()) << c.name;
    }
}

TEST(KeeperSigningTest, AHandshakeTheKeeperDoesNotSignFailsAndSaysWhy) {
    const std::string chain = credentials_of("server").chain;
    const Offer offer{"TLS 1.3", TLS1_3_VERSION, "ECDSA+SHA256"};
    int seen = NID_undef;
    int ends[2];
    // A keeper that takes the request and never answers: the handshake's deadline ends the wait.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(shake_hands(chain, ends[1], offer, WaitClock::now() + std::chrono::milliseconds(200),
                          &seen),
              -1);
    EXPECT_EQ(seen, NID_undef);
    ASSERT_NE(keeper_signing_failure(), nullptr);
    EXPECT_STREQ(keeper_signing_failure(), "el servidor no firmo el saludo a tiempo");
    ChannelMessage asked;
    ASSERT_EQ(receive_message(ends[0], &asked), 1);
    EXPECT_EQ(asked.kind(), static_cast<unsigned char>(Request::SIGN_HANDSHAKE));
    close(ends[0]);
    close(ends[1]);

    // A keeper that has closed the channel.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    close(ends[0]);
    EXPECT_EQ(
        shake_hands(chain, ends[1], offer, WaitClock::now() + std::chrono::seconds(30), &seen), -1);
    EXPECT_EQ(seen, NID_undef);
    ASSERT_NE(keeper_signing_failure(), nullptr);
    EXPECT_STREQ(keeper_signing_failure(), "el servidor no firmo el saludo");
    close(ends[1]);
}

namespace {

// Returns the bytes of number, most significant first, as long as its own size, and least
// significant first: the forms a key's secret takes in a file and in a running library.
std::vector<std::string> both_orders(const BIGNUM* number) {
    std::string big(static_cast<size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(big.data()));
    return {big, std::string(big.rbegin(), big.rend())};
}

// Returns the secrets of the private key in the PEM file path, each in both byte orders: an EC
// key's scalar, or an RSA key's private exponent and primes.
std::vector<std::string> secrets_of(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    EVP_PKEY* key =
        file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    std::vector<std::string> secrets;
    for (const char* name : {OSSL_PKEY_PARAM_PRIV_KEY, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        BIGNUM* number = nullptr;
        if (key != nullptr && EVP_PKEY_get_bn_param(key, name, &number) == 1)
            for (const std::string& form : both_orders(number))
                secrets.push_back(form);
        BN_clear_free(number);
    }
    EVP_PKEY_free(key);
    return secrets;
}

// What a search of a process's memory found.
struct MemorySearch {
    bool readable = false;          // some writable mapping could be read
    std::string why;                // why none could, when none could
    std::vector<std::string> found; // the secrets found, by their place in the list searched
};

// Mappings larger than this are the sanitizers' shadow memory, reserved by the terabyte: they
// hold no copy of the process's data, and are not read.
constexpr uint64_t LARGEST_MAPPING = uint64_t{1} << 30;
// How much of a mapping one read takes.
constexpr size_t MEMORY_READ = size_t{1} << 20;

// Searches every writable mapping of the process pid (its heap, stack, data and anonymous
// memory, as /proc/PID/maps lists them) for each of secrets, a piece at a time, each piece with
// the end of the one before it, so that a secret across two pieces is found too.
MemorySearch search_memory(pid_t pid, const std::vector<std::string>& secrets) {
    MemorySearch search;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream maps(folder + "/maps");
    int memory = open((folder + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0 || !maps) {
        search.why = folder + "/mem: " + strerror(errno);
        if (memory >= 0)
            close(memory);
        return search;
    }
    size_t overlap = 0;
    for (const std::string& secret : secrets)
        overlap = std::max(overlap, secret.size());
    std::vector<bool> seen(secrets.size(), false);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w')
            continue;
        uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (end - start > LARGEST_MAPPING)
            continue;
        std::string window;
        for (uint64_t at = start; at < end;) {
            std::string piece(std::min<uint64_t>(MEMORY_READ, end - at), '\0');
            ssize_t got = pread(memory, piece.data(), piece.size(), static_cast<off_t>(at));
            if (got <= 0) {
                search.why = line + ": " + strerror(errno);
                break;
            }
            search.readable = true;
            piece.resize(static_cast<size_t>(got));
            window = window.substr(window.size() > overlap ? window.size() - overlap : 0) + piece;
            for (size_t i = 0; i < secrets.size(); ++i)
                seen[i] = seen[i] || window.find(secrets[i]) != std::string::npos;
            at += static_cast<uint64_t>(got);
        }
    }
    close(memory);
    for (size_t i = 0; i < secrets.size(); ++i)
        if (seen[i])
            search.found.push_back(std::to_string(i));
    return search;
}

} // namespace

// The real server with an EC and an RSA certificate: while a student's encrypted client waits at
// the identifier's prompt, past the handshake, the session's process holds no secret of the key;
// the keeper, searched alike, holds it (so the search can find it).
TEST(KeeperSigningTest, NoSessionsProcessHoldsThePrivateKey) {
    for (const std::string name : {"server", "server_rsa"}) {
        const std::vector<std::string> secrets = secrets_of(CERTIFICATES + "/" + name + ".key");
        ASSERT_GE(secrets.size(), 2u) << name;
        ScratchFolder scratch;
        ServerProcess server({"-d", scratch / "entregas", "-c", CERTIFICATES + "/" + name + ".pem",
                              "-K", CERTIFICATES + "/" + name + ".key", "tarea.s"});
        ASSERT_NE(server.port(), 0) << server.report();
        ClientProcess client({"-p", server.port_text(), "-s", "127.0.0.1"},
                             {.keep_stdin_open = true, .program = ENCRYPTED_CLIENT});
        ASSERT_TRUE(client.wait_stdout("Introduzca su identificador")) << server.report();
        std::vector<pid_t> sessions = server.session_pids();
        ASSERT_EQ(sessions.size(), 1u) << server.report();

        MemorySearch keeper = search_memory(server.pid(), secrets);
        MemorySearch session = search_memory(sessions[0], secrets);
        if (!session.readable)
            GTEST_SKIP() << "the session's memory cannot be read here: " << session.why;
        ASSERT_TRUE(keeper.readable) << keeper.why;
        EXPECT_FALSE(keeper.found.empty()) << name << ": the search finds nothing even there";
        EXPECT_TRUE(session.found.empty())
            << name << ": the session holds " << session.found.size() << " form(s) of the key";
        client.close_stdin();
        client.wait();
    }
}
