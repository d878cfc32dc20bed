// The complete transfers: sends on sockets, writes on other descriptors, each whole; and the
// waits of a peer, which end at its deadline or its cancel.
#include "protocol/block_stream.h"
#include "protocol/framing.h"
#include "protocol/io.h"
#include "support/messages.h"
#include "support/scratch_folder.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(IoTest, WriteVectorPutsEveryPartInAFileInOrder) {
    ScratchFolder scratch;
    // More parts than one gather call takes, of uneven sizes, some empty.
    std::vector<std::string> texts;
    std::string expected;
    for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
        texts.push_back(std::string(static_cast<size_t>(i % 5), static_cast<char>('a' + i % 26)));
        expected += texts.back();
    }
    std::vector<struct iovec> parts;
    for (std::string& text : texts)
        parts.push_back({text.data(), text.size()});
    int file = open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(write_vector(file, parts.data(), static_cast<int>(parts.size())),
              static_cast<ssize_t>(expected.size()));
    close(file);
    EXPECT_EQ(read_file(scratch / "out"), expected);
    for (const struct iovec& part : parts)
        EXPECT_EQ(part.iov_len, 0u) << "every part is used up";
}

TEST(IoTest, SendIsForSocketsOnly) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(send_full(ends[1], "abc", 3), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(write_full(ends[1], "abc", 3), 3);
    char got[3];
    EXPECT_EQ(read_full(ends[0], got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    close(ends[0]);
    close(ends[1]);
}

TEST(IoTest, SendVectorDeliversEveryPartOnASocket) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string first(100000, 'x'), second = "fin";
    struct iovec parts[] = {{first.data(), first.size()}, {second.data(), second.size()}};
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t got;
        while ((got = read_some(ends[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(got));
    });
    EXPECT_EQ(send_vector(ends[0], parts, 2), static_cast<ssize_t>(first.size() + second.size()));
    close(ends[0]);
    reader.join();
    close(ends[1]);
    EXPECT_EQ(received, first + second);
}

namespace {

// A layer that sends and receives every byte turned over with a mask, so that what crossed it
// shows on the other end's plain socket.
class MaskLayer final : public ConnectionLayer {
  public:
    explicit MaskLayer(int fd) : fd_(fd) {}
    ssize_t receive(void* buffer, size_t size, short*) override {
        ssize_t got = recv(fd_, buffer, size, 0);
        for (ssize_t i = 0; i < got; ++i)
            static_cast<char*>(buffer)[i] ^= MASK;
        return got;
    }
    ssize_t send(const void* buffer, size_t size, short*) override {
        return ::send(fd_, masked(std::string(static_cast<const char*>(buffer), size)).data(), size,
                      MSG_NOSIGNAL);
    }
    int flush(short*) override { return 0; }

    // Returns text with every byte turned over with the mask.
    static std::string masked(std::string text) {
        for (char& byte : text)
            byte ^= MASK;
        return text;
    }

  private:
    static constexpr char MASK = 0x5a;
    int fd_;
};

} // namespace

// One process may hold many layered connections, as the load benchmark's students do, one a
// thread: each descriptor of the table carries its bytes through its own layer, both ways, and
// is plain again once detached; one beyond the table is refused.
TEST(IoTest, ALayerCarriesItsConnectionOnAHighDescriptorUntilDetached) {
    const std::string text = "Introduzca su identificador: ";
    const std::string framed = header_bytes(OP_DATA, static_cast<int32_t>(text.size())) + text;
    for (int high : {100, 1000}) {
        SCOPED_TRACE(high);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ASSERT_EQ(dup2(ends[0], high), high);
        close(ends[0]);
        MaskLayer layer(high);
        ASSERT_EQ(attach_layer(high, &layer), 0);

        ASSERT_EQ(send_payload(high, OP_DATA, text), 0);
        std::string raw(framed.size(), '\0');
        ASSERT_EQ(read_full(ends[1], raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
        EXPECT_EQ(raw, MaskLayer::masked(framed));

        ASSERT_EQ(send_full(ends[1], MaskLayer::masked(framed).data(), framed.size()),
                  static_cast<ssize_t>(framed.size()));
        MessageHeader header{};
        ASSERT_EQ(receive_header(high, &header), static_cast<int>(HEADER_SIZE));
        EXPECT_EQ(header_opcode(header), OP_DATA);
        char payload[64];
        ASSERT_EQ(receive_payload(high, header, payload, sizeof payload),
                  static_cast<int>(text.size()));
        EXPECT_EQ(std::string(payload, text.size()), text);

        ASSERT_EQ(attach_layer(high, nullptr), 0);
        ASSERT_EQ(send_payload(high, OP_DATA, text), 0);
        ASSERT_EQ(read_full(ends[1], raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
        EXPECT_EQ(raw, framed);
        close(high);
        close(ends[1]);
    }
    MaskLayer beyond(INT_MAX);
    EXPECT_EQ(attach_layer(INT_MAX, &beyond), -1);
    EXPECT_EQ(errno, EBADF);
}

namespace {

// A wait that its deadline or cancel fails to end gives up after this, rather than hang the tests.
constexpr auto WAIT_BOUND = std::chrono::seconds(30);
// The deadline of a wait that is to time out: near, so that the test ends soon after it.
constexpr auto NEAR_DEADLINE = std::chrono::milliseconds(20);

// A receiver that throws the content away.
class Discard : public BatchReceiver {
  public:
    char* next_buffer() override { return buffer_; }
    void take(const struct iovec*, int) override {}

  private:
    char buffer_[BATCH_SIZE];
};

// One call that waits for its peer: the bytes the other end sends first (never enough), whether
// it waits to send (the send buffer is filled first), and the call, which returns -1 on failure.
struct PeerWait {
    const char* name;
    std::string sent_first;
    bool sends;
    std::function<int(const Peer&)> call;
};

const PeerWait PEER_WAITS[] = {
    {"read_some", "", false,
     [](const Peer& peer) {
         char byte = 0;
         return static_cast<int>(read_some(peer, &byte, 1));
     }},
    {"read_full of a part", "ab", false,
     [](const Peer& peer) {
         char got[4];
         return static_cast<int>(read_full(peer, got, sizeof got));
     }},
    {"send_full", "", true,
     [](const Peer& peer) { return static_cast<int>(send_full(peer, "abc", 3)); }},
    {"receive_header of a part", header_bytes(OP_DATA, 4).substr(0, 2), false,
     [](const Peer& peer) {
         MessageHeader header{};
         return receive_header(peer, &header);
     }},
    {"ask", "", false,
     [](const Peer& peer) {
         char line[LINE_BUFFER_SIZE];
         Answer answer = ask(peer, OP_READ_LINE, AnswerOpcode::ANY, line, sizeof line);
         return answer.kind == AnswerKind::FAILED ? -1 : 0;
     }},
    {"receive_blocks of a part", header_bytes(OP_DATA, 4) + "ab", false,
     [](const Peer& peer) {
         Discard discard;
         const char* failure = "";
         return receive_blocks(
             peer, 4, &discard, [] {}, &failure);
     }},
};

// Shows a case by its name in the tests' output.
void PrintTo(const PeerWait& wait, std::ostream* out) {
    *out << wait.name;
}

// A connected pair of non-blocking stream sockets, a cancelling pipe, and the case's first
// bytes sent to the near end (or its send buffer filled).
class PeerWaitTest : public ::testing::TestWithParam<PeerWait> {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
        ASSERT_EQ(pipe2(cancel_, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string& first = GetParam().sent_first;
        if (!first.empty()) {
            ASSERT_EQ(send_full(ends_[1], first.data(), first.size()),
                      static_cast<ssize_t>(first.size()));
        }
        if (GetParam().sends) {
            std::string chunk(65536, 'f');
            while (send(ends_[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
        }
    }
    void TearDown() override {
        for (int fd : {ends_[0], ends_[1], cancel_[0], cancel_[1]})
            close(fd);
    }
    int near() const { return ends_[0]; }
    int cancel() const { return cancel_[0]; }
    void cancel_now() const { ASSERT_EQ(write(cancel_[1], "x", 1), 1); }

  private:
    int ends_[2] = {-1, -1};
    int cancel_[2] = {-1, -1};
};

} // namespace

TEST_P(PeerWaitTest, AWaitGivenADeadlineTimesOutAtItAndNotBefore) {
    auto deadline = WaitClock::now() + NEAR_DEADLINE;
    // A wait that ignores its deadline is cancelled after WAIT_BOUND instead of hanging.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (!ended.wait_for(held, WAIT_BOUND, [&] { return done; }))
            cancel_now();
    });
    errno = 0;
    int result = GetParam().call(Peer{near(), deadline, cancel()});
    int failure = errno;
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(failure, ETIMEDOUT);
    EXPECT_GE(WaitClock::now(), deadline) << "the wait gave up before its deadline";
}

TEST_P(PeerWaitTest, AReadableCancelEndsTheWaitWithECANCELED) {
    cancel_now();
    errno = 0;
    EXPECT_EQ(GetParam().call(Peer{near(), WaitClock::now() + WAIT_BOUND, cancel()}), -1);
    EXPECT_EQ(errno, ECANCELED);
}

TEST_P(PeerWaitTest, ADeadlineAlreadyPastTimesOutBeforeTheCancel) {
    cancel_now();
    errno = 0;
    EXPECT_EQ(GetParam().call(Peer{near(), WaitClock::now() - WAIT_BOUND, cancel()}), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(Calls, PeerWaitTest, ::testing::ValuesIn(PEER_WAITS),
                         [](const ::testing::TestParamInfo<PeerWait>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });
