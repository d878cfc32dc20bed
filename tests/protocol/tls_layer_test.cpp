// The TLS layer under the complete transfers, on a non-blocking socket pair: the framing's
// messages and a long gather send cross whole and in order however the socket's small buffers
// cut them, the waits keep their deadlines, and the bytes on the socket are not the plain ones.
#include "protocol/framing.h"
#include "protocol/io.h"
#include "protocol/tls/layer.h"
#include "server/tls_context.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/wire_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string CERTIFICATES = TEST_CERTIFICATES;
constexpr auto WAIT = std::chrono::seconds(30);

// Returns peer for fd with a deadline a generous time from now.
Peer bounded(int fd) {
    return Peer{fd, WaitClock::now() + WAIT};
}

// Two ends of a non-blocking socket pair with small buffers, each with a TLS layer once
// connected: a server with the tests' certificate and a client that asks nothing of it.
class TlsPair : public ::testing::Test {
  protected:
    // Makes ends_ the two connected ends, server first. Returns true when they are.
    virtual bool make_ends() { return socketpair(AF_UNIX, SOCK_STREAM, 0, ends_) == 0; }

    void SetUp() override {
        ASSERT_TRUE(make_ends());
        int small = small_buffer_;
        for (int fd : ends_) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (!(blocking_ && fd == ends_[1]))
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        std::string why;
        server_context_ = server_tls_context(read_file(CERTIFICATES + "/server.pem"),
                                             read_file(CERTIFICATES + "/server.key"), &why);
        ASSERT_NE(server_context_, nullptr) << why;
        client_context_ = SSL_CTX_new(TLS_client_method());
        ASSERT_EQ(prepare_tls_context(client_context_), 0);
        SSL* server = SSL_new(server_context_);
        SSL* client = SSL_new(client_context_);
        SSL_set_fd(server, ends_[0]);
        SSL_set_fd(client, ends_[1]);
        int accepted = 0;
        std::thread accepting(
            [&] { accepted = run_handshake(bounded(ends_[0]), server, SSL_accept); });
        int connected = run_handshake(bounded(ends_[1]), client, SSL_connect);
        accepting.join();
        ASSERT_EQ(accepted, 1);
        ASSERT_EQ(connected, 1);
        EXPECT_EQ(SSL_version(client), TLS1_3_VERSION);
        server_layer_ = std::make_unique<TlsLayer>(server);
        client_layer_ = std::make_unique<TlsLayer>(client);
        ASSERT_EQ(attach_layer(ends_[0], server_layer_.get()), 0);
        ASSERT_EQ(attach_layer(ends_[1], client_layer_.get()), 0);
    }
    void TearDown() override {
        for (int fd : ends_) {
            attach_layer(fd, nullptr);
            close(fd);
        }
        SSL_CTX_free(server_context_);
        SSL_CTX_free(client_context_);
    }

    int ends_[2] = {-1, -1};
    // The ends' send and receive buffers: a few records at most.
    int small_buffer_ = 4096;
    // Whether the client's end stays in blocking mode, as the client's connection does.
    bool blocking_ = false;
    SSL_CTX* server_context_ = nullptr;
    SSL_CTX* client_context_ = nullptr;
    std::unique_ptr<TlsLayer> server_layer_, client_layer_;
};

// The same over a TCP connection on 127.0.0.1, where the kernel may take the records'
// encryption when it offers kernel TLS, so that the layer's writer is then the bare socket.
class TlsOverTcp : public TlsPair {
  protected:
    // Buffers below the layer's, so that its sends are still cut short, but not so small that
    // TCP's window crawls.
    TlsOverTcp() { small_buffer_ = 64 * 1024; }

    bool make_ends() override {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* named = reinterpret_cast<struct sockaddr*>(&address);
        bool ready = listener >= 0 && bind(listener, named, sizeof address) == 0 &&
                     listen(listener, 1) == 0 && getsockname(listener, named, &length) == 0;
        ends_[1] = ready ? socket(AF_INET, SOCK_STREAM, 0) : -1;
        ready = ends_[1] >= 0 && connect(ends_[1], named, sizeof address) == 0;
        ends_[0] = ready ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        // Each small segment leaves at once, without waiting for a delayed acknowledgement.
        int on = 1;
        for (int fd : ends_)
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return ends_[0] >= 0;
    }
};

// The same with the client's end in blocking mode, whose records leave from a thread.
class BlockingTlsPair : public TlsPair {
  protected:
    BlockingTlsPair() { blocking_ = true; }
};

// Sends, from the client's end to the server's as an upload goes, transfers of sizes around a
// record's, the writers' chunks' and the send buffer's, one byte either side and several at
// once, each read whole at the other end before the next, and checks that each arrives whole
// and in order and that nothing follows the last.
void expect_transfers_whole(const int ends[2]) {
    constexpr size_t RECORD = 16 * 1024;
    constexpr size_t CHUNK = 128 * 1024;
    constexpr size_t BUFFER = 256 * 1024;
    const size_t sizes[] = {1,
                            RECORD - 1,
                            RECORD,
                            RECORD + 1,
                            CHUNK - 1,
                            CHUNK,
                            CHUNK + 1,
                            BUFFER - 1,
                            BUFFER,
                            BUFFER + 1,
                            3 * BUFFER + RECORD + 7};
    unsigned seed = 0;
    for (size_t size : sizes) {
        const std::string sent = sample_bytes(size, ++seed);
        std::string received(size, '\0');
        ssize_t got = -1;
        std::thread reader([&] {
            got = read_full(bounded(ends[0]), received.data(), received.size());
            // A reader that gives up ends the connection, so that a blocking sender ends too.
            if (got < 0)
                shutdown(ends[0], SHUT_RDWR);
        });
        EXPECT_EQ(send_full(bounded(ends[1]), sent.data(), sent.size()),
                  static_cast<ssize_t>(size));
        reader.join();
        ASSERT_EQ(got, static_cast<ssize_t>(size)) << size << " bytes";
        EXPECT_TRUE(received == sent) << size << " bytes differ";
    }
    char extra;
    EXPECT_EQ(recv(ends[0], &extra, 1, MSG_DONTWAIT), -1) << "nothing follows the last";
    EXPECT_EQ(errno, EAGAIN);
}

} // namespace

TEST_F(TlsOverTcp, SendsAroundTheRecordAndBufferSizesArriveWholeAndInOrderOneAfterAnother) {
    expect_transfers_whole(ends_);
}

TEST_F(BlockingTlsPair, SendsAroundTheRecordAndChunkSizesArriveWholeAndInOrderOneAfterAnother) {
    expect_transfers_whole(ends_);
}

TEST_F(BlockingTlsPair, ASendToAPeerThatHasGoneFailsWithEpipeWhicheverThreadSentIt) {
    shutdown(ends_[0], SHUT_RDWR);
    // As in the client, which ignores SIGPIPE: a process held to one processor sends through
    // the buffer, whose writes to the socket may raise it.
    auto previous = signal(SIGPIPE, SIG_IGN);
    // Several chunks: those that the thread sends fail too, and say so.
    const std::string sent = sample_bytes(1024 * 1024, 7);
    EXPECT_EQ(send_full(ends_[1], sent.data(), sent.size()), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, previous);
}

TEST_F(TlsPair, AGatherSendOfManyPartsArrivesWholeAndInOrderThroughTheSmallBuffers) {
    std::vector<std::string> texts;
    std::string expected;
    // More parts than one gather call takes, some empty, some larger than a record.
    for (int i = 0; i < 2 * IOV_MAX + 5; ++i) {
        size_t size = i % 97 == 0 ? 40000 : static_cast<size_t>(i % 7);
        texts.push_back(sample_bytes(size, static_cast<unsigned>(i)));
        expected += texts.back();
    }
    std::vector<struct iovec> parts;
    for (std::string& text : texts)
        parts.push_back({text.data(), text.size()});
    std::string received(expected.size(), '\0');
    ssize_t got = -1;
    std::thread reader(
        [&] { got = read_full(bounded(ends_[1]), received.data(), received.size()); });
    EXPECT_EQ(send_vector(bounded(ends_[0]), parts.data(), static_cast<int>(parts.size())),
              static_cast<ssize_t>(expected.size()));
    reader.join();
    EXPECT_EQ(got, static_cast<ssize_t>(expected.size()));
    EXPECT_TRUE(received == expected);
    for (const struct iovec& part : parts)
        EXPECT_EQ(part.iov_len, 0u) << "every part is used up";
}

TEST_F(TlsPair, FramedMessagesCrossEncryptedAndAWaitForMoreKeepsItsDeadline) {
    const std::string text = "Introduzca su identificador (Num. matricula): ";
    ASSERT_EQ(send_payload(bounded(ends_[0]), OP_DATA, text), 0);
    // What lies on the socket now is a record, not the message.
    char raw[512];
    struct pollfd entry = {ends_[1], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    ssize_t peeked = recv(ends_[1], raw, sizeof raw, MSG_PEEK);
    ASSERT_GT(peeked, 0);
    EXPECT_EQ(std::string(raw, static_cast<size_t>(peeked)).find("identificador"),
              std::string::npos);

    MessageHeader header{};
    ASSERT_EQ(receive_header(bounded(ends_[1]), &header), static_cast<int>(HEADER_SIZE));
    EXPECT_EQ(header_opcode(header), OP_DATA);
    char payload[512];
    ASSERT_EQ(receive_payload(bounded(ends_[1]), header, payload, sizeof payload),
              static_cast<int>(text.size()));
    EXPECT_EQ(std::string(payload, text.size()), text);

    // Nothing more comes: the read ends at its deadline, and says so.
    Peer soon{ends_[1], WaitClock::now() + std::chrono::milliseconds(50)};
    EXPECT_EQ(read_some(soon, payload, sizeof payload), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(receive_ready(ends_[1], payload, sizeof payload), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(TlsPair, AnEndIsTheEndOfTheStreamAndClearBytesWhereARecordShouldBeFailTheRead) {
    // A connection that ends is an end of the stream, as a plain one's.
    shutdown(ends_[1], SHUT_WR);
    char byte;
    EXPECT_EQ(read_some(bounded(ends_[0]), &byte, 1), 0) << strerror(errno);

    // The other side writes a plain message past its layer.
    const std::string plain = header_bytes(OP_DATA, 3) + "abc";
    ASSERT_EQ(write(ends_[0], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    MessageHeader header{};
    EXPECT_EQ(receive_header(bounded(ends_[1]), &header), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST(TlsContextTest, TheServerTakesNeitherOldVersionsNorSuitesWithoutAeadOrForwardSecrecy) {
    struct Case {
        const char* name;
        int version;        // the client's highest version
        const char* suites; // its TLS 1.2 suites
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
        {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, ECDHE with CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
        {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
    };
    std::string why;
    SSL_CTX* server_context = server_tls_context(read_file(CERTIFICATES + "/server.pem"),
                                                 read_file(CERTIFICATES + "/server.key"), &why);
    ASSERT_NE(server_context, nullptr) << why;
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client_context, c.version);
        SSL_CTX_set_max_proto_version(client_context, c.version);
        SSL_CTX_set_cipher_list(client_context, c.suites);
        SSL* server = SSL_new(server_context);
        SSL* client = SSL_new(client_context);
        SSL_set_fd(server, ends[0]);
        SSL_set_fd(client, ends[1]);
        int accepted = 0;
        std::thread accepting([&] {
            accepted = run_handshake(bounded(ends[0]), server, SSL_accept);
            // A refusing server ends the connection, so that the client's handshake ends too.
            shutdown(ends[0], SHUT_RDWR);
        });
        run_handshake(bounded(ends[1]), client, SSL_connect);
        accepting.join();
        EXPECT_EQ(accepted == 1, c.accepted) << c.name;
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(client_context);
        close(ends[0]);
        close(ends[1]);
    }
    SSL_CTX_free(server_context);
}
