// The framing operations of both ends, over a socketpair.
#include "protocol/framing.h"
#include "protocol/io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Two connected stream sockets: near is the side under test, far the peer.
class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
    void TearDown() override {
        for (int& fd : ends_)
            if (fd >= 0)
                close(fd);
        ends_[0] = ends_[1] = -1;
    }
    int near() const { return ends_[0]; }
    int far() const { return ends_[1]; }
    void close_far() {
        close(ends_[1]);
        ends_[1] = -1;
    }
    void put(const std::string& bytes) {
        ASSERT_EQ(send_full(far(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Returns what the far end can read without waiting.
    std::string pending() {
        std::string all;
        char buffer[65536];
        while (poll_readable(far(), 100)) {
            ssize_t got = read(far(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            all.append(buffer, static_cast<size_t>(got));
        }
        return all;
    }
    static bool poll_readable(int fd, int timeout_ms) {
        struct pollfd waiting {
            fd, POLLIN, 0
        };
        return poll(&waiting, 1, timeout_ms) == 1;
    }

  private:
    int ends_[2] = {-1, -1};
};

std::string bytes_of(const MessageHeader& header) {
    return std::string(reinterpret_cast<const char*>(header.image), HEADER_SIZE);
}

} // namespace

TEST_F(FramingTest, HeaderSplitIntoSingleBytesIsReassembled) {
    std::thread sender([this] {
        for (char byte : std::string("\x03\x00\x00\x13\x88", 5)) {
            write(far(), &byte, 1);
            usleep(5000);
        }
    });
    MessageHeader header{};
    EXPECT_EQ(receive_header(near(), &header), HEADER_SIZE);
    sender.join();
    EXPECT_EQ(header_opcode(header), OP_SEND_FILE);
    EXPECT_EQ(header_length(header), 5000);
}

TEST_F(FramingTest, ConnectionEndingMidHeaderGivesMinusOne) {
    for (size_t sent : {0u, 1u, 4u}) {
        TearDown();
        SetUp();
        put(std::string("\x06\x00\x00\x00\x00", sent));
        close_far();
        MessageHeader header{};
        EXPECT_EQ(receive_header(near(), &header), -1) << sent << " bytes before the end";
    }
}

TEST_F(FramingTest, SendHeaderWritesTheFiveBytes) {
    EXPECT_EQ(send_header(near(), make_header(OP_IDENTIFIER, 5)), HEADER_SIZE);
    EXPECT_EQ(pending(), std::string("\x04\x00\x00\x00\x05", 5));
}

TEST_F(FramingTest, SendMessageWritesHeaderAndPayloadTogether) {
    EXPECT_EQ(send_message(near(), make_header(OP_IDENTIFIER, 5), "20417", 5), 5);
    EXPECT_EQ(pending(), std::string("\x04\x00\x00\x00\x05"
                                     "20417",
                                     10));
}

TEST_F(FramingTest, DataBlockOfSizeZeroIsTheHeaderAlone) {
    EXPECT_EQ(send_data_block(near(), "", 0), 0);
    EXPECT_EQ(pending(), std::string("\x09\x00\x00\x00\x00", 5));
}

TEST_F(FramingTest, LargeDataBlockArrivesWhole) {
    std::string payload(1 << 20, 'q');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < payload.size() + HEADER_SIZE) {
            ssize_t got = read(far(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<size_t>(got));
        }
    });
    EXPECT_EQ(send_data_block(near(), payload.data(), static_cast<int32_t>(payload.size())), 0);
    reader.join();
    EXPECT_EQ(received, bytes_of(make_header(OP_DATA, 1 << 20)) + payload);
}

TEST_F(FramingTest, WritingToAGonePeerFailsWithoutASignal) {
    // With the signal's default action, the process would die here if the write raised it.
    signal(SIGPIPE, SIG_DFL);
    close_far();
    EXPECT_EQ(send_header(near(), make_header(OP_READ_LINE, 0)), -1);
    EXPECT_EQ(send_data_block(near(), "abc", 3), -1);
}

TEST_F(FramingTest, RequestLineAsksAndGathersTheAnswerInPieces) {
    std::thread client([this] {
        char request[HEADER_SIZE];
        read_full(far(), request, HEADER_SIZE);
        EXPECT_EQ(request[0], OP_READ_LINE);
        std::string answer = bytes_of(make_header(OP_READ_LINE, 11)) + "hola, mundo";
        for (size_t at = 0; at < answer.size(); at += 3) {
            write(far(), answer.data() + at, std::min<size_t>(3, answer.size() - at));
            usleep(2000);
        }
    });
    char buffer[64];
    EXPECT_EQ(request_line(near(), buffer, sizeof buffer), 11);
    client.join();
    EXPECT_EQ(std::string(buffer, 11), "hola, mundo");
}

TEST_F(FramingTest, RequestLineWithAnEmptyAnswerLeavesAnEmptyString) {
    put(bytes_of(make_header(OP_READ_LINE, 0)));
    char buffer[16] = "stale";
    EXPECT_EQ(request_line(near(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FramingTest, RequestLineAcceptsAnyAnswerOpcode) {
    put(bytes_of(make_header(OP_IDENTIFIER, 2)) + "ok");
    char buffer[16];
    EXPECT_EQ(request_line(near(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST_F(FramingTest, RequestLineRefusesLengthsOutsideTheBuffer) {
    for (int32_t length : {-1, 17, 2147483647}) {
        TearDown();
        SetUp();
        put(bytes_of(make_header(OP_READ_LINE, length)));
        char buffer[16];
        EXPECT_EQ(request_line(near(), buffer, sizeof buffer), -1) << length;
    }
}

TEST_F(FramingTest, RequestLineFailsWhenTheAnswerIsCutShort) {
    put(bytes_of(make_header(OP_READ_LINE, 10)) + "abc");
    close_far();
    char buffer[16];
    EXPECT_EQ(request_line(near(), buffer, sizeof buffer), -1);
}

TEST_F(FramingTest, ReceiveDataBlockOnAnotherOpcodeReadsNothingMore) {
    put(bytes_of(make_header(OP_CLOSE, 3)) + "xyz");
    char buffer[16];
    EXPECT_EQ(receive_data_block(near(), buffer, sizeof buffer), -1);
    // The three bytes behind the header are still on the connection.
    char rest[3];
    EXPECT_EQ(read_full(near(), rest, 3), 3);
    EXPECT_EQ(std::string(rest, 3), "xyz");
}

TEST_F(FramingTest, ReceiveDataBlockOfSizeZeroLeavesTheBuffer) {
    put(bytes_of(make_header(OP_DATA, 0)));
    char buffer[4] = "abc";
    EXPECT_EQ(receive_data_block(near(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(FramingTest, ReceiveDataBlockGathersItsPayload) {
    put(bytes_of(make_header(OP_DATA, 4)) + "data");
    char buffer[4];
    EXPECT_EQ(receive_data_block(near(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");
}

TEST_F(FramingTest, SendCloseSendsTheCommandAndCloses) {
    int connection = dup(near());
    send_close(connection);
    EXPECT_EQ(fcntl(connection, F_GETFD), -1);
    std::string got = pending();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], OP_CLOSE);
}

TEST(FramingRecordTest, EachMessageLeavesInOneWrite) {
    // On a record socket every write is one record, so one read shows what one write carried.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::string line(300, 'l');
    ASSERT_EQ(send_message(ends[0], make_header(OP_READ_LINE, 300), line.data(), line.size()), 300);
    ASSERT_EQ(send_data_block(ends[0], line.data(), 100), 0);
    char record[1024];
    EXPECT_EQ(recv(ends[1], record, sizeof record, 0), 305);
    EXPECT_EQ(recv(ends[1], record, sizeof record, 0), 105);
    close(ends[0]);
    close(ends[1]);
}
