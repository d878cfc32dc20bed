// The server's reader of upload blocks over a socket pair: the content whole and in order
// however the blocks and the stream are cut, nothing read past the upload's last block, and
// every malformed block refused.
#include "protocol/block_stream.h"
#include "protocol/io.h"
#include "support/messages.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Appends what the reader hands on to a string; lends one buffer, which checks that every
// piece lies within it.
class Keeper final : public BatchReceiver {
  public:
    explicit Keeper(std::string* content) : content_(content) {}
    char* next_buffer() override { return buffer_.data(); }
    void take(const struct iovec* pieces, int count) override {
        EXPECT_GE(count, 1);
        EXPECT_LE(count, BATCH_PIECES);
        for (int piece = 0; piece < count; ++piece) {
            const char* start = static_cast<const char*>(pieces[piece].iov_base);
            EXPECT_GE(start, buffer_.data());
            EXPECT_LE(start + pieces[piece].iov_len, buffer_.data() + buffer_.size());
            content_->append(start, pieces[piece].iov_len);
        }
    }

  private:
    std::string* content_;
    std::vector<char> buffer_ = std::vector<char>(BATCH_SIZE);
};

// Returns content in OP_DATA blocks of piece bytes.
std::string blocks_of(const std::string& content, size_t piece) {
    std::string wire;
    for (size_t offset = 0; offset < content.size(); offset += piece)
        wire += message(OP_DATA, content.substr(offset, piece));
    return wire;
}

// The outcome of reading an upload of size bytes from wire.
struct Reading {
    int status;
    std::string content;
    std::string failure;
    std::string left; // what stayed on the connection
    int awaited;      // the reads that began at a block's first byte
};

// The calls of count_await on this thread since it was last reset.
thread_local int awaits = 0;

// Counts a read that begins at a block's first byte.
void count_await() {
    ++awaits;
}

// Writes wire into a socket pair, written in pieces of chunk bytes, then ends it; reads an
// upload of size bytes from the other end. Returns what came of it.
Reading read_upload(const std::string& wire, int32_t size, size_t chunk) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::thread writer([&] {
        for (size_t offset = 0; offset < wire.size(); offset += chunk)
            write_full(ends[1], wire.data() + offset, std::min(chunk, wire.size() - offset));
        shutdown(ends[1], SHUT_WR);
    });
    Reading reading;
    const char* failure = "";
    Keeper keeper(&reading.content);
    awaits = 0;
    reading.status = receive_blocks(Peer{ends[0]}, size, &keeper, count_await, &failure);
    reading.awaited = awaits;
    reading.failure = failure;
    writer.join();
    char rest[65536];
    ssize_t got;
    while ((got = read(ends[0], rest, sizeof rest)) > 0)
        reading.left.append(rest, static_cast<size_t>(got));
    close(ends[0]);
    close(ends[1]);
    return reading;
}

std::string sample(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

} // namespace

TEST(BlockStreamTest, GathersTheContentWholeAndLeavesWhatFollowsTheLastBlock) {
    const std::string next = message(OP_READ_LINE, "what the client sends next");
    struct Case {
        size_t content, piece, chunk;
    };
    const Case cases[] = {
        {0, DATA_BLOCK_SIZE, 1},
        {1, DATA_BLOCK_SIZE, 1},
        {4096, DATA_BLOCK_SIZE, 65536},
        {4097, DATA_BLOCK_SIZE, 3},
        {300000, DATA_BLOCK_SIZE, 65536},
        {300000, DATA_BLOCK_SIZE, 4101},
        {20000, 1, 65536},
        {20000, 7, 5},
        {200000, 4095, 1 << 20},
    };
    for (const Case& c : cases) {
        std::string content = sample(c.content);
        Reading reading = read_upload(blocks_of(content, c.piece) + next,
                                      static_cast<int32_t>(c.content), c.chunk);
        EXPECT_EQ(reading.status, 0) << c.content << "/" << c.piece << ": " << reading.failure;
        EXPECT_EQ(reading.content, content) << c.content << "/" << c.piece << "/" << c.chunk;
        EXPECT_EQ(reading.left, next) << c.content << "/" << c.piece << "/" << c.chunk;
        // A wait begins with the first block and never more often than once a block.
        size_t blocks = (c.content + c.piece - 1) / c.piece;
        EXPECT_EQ(reading.awaited > 0, blocks > 0) << c.content << "/" << c.piece;
        EXPECT_LE(static_cast<size_t>(reading.awaited), blocks) << c.content << "/" << c.piece;
    }
}

TEST(BlockStreamTest, TellsTheReceiverWhenTheStreamPausesAndReadsOnAfterIt) {
    // Keeps the content, and how much of it had come at the last pause it was told of.
    class Counter final : public BatchReceiver {
      public:
        char* next_buffer() override { return buffer_.data(); }
        void take(const struct iovec* pieces, int count) override {
            for (int piece = 0; piece < count; ++piece)
                content.append(static_cast<const char*>(pieces[piece].iov_base),
                               pieces[piece].iov_len);
        }
        void idle() override { paused_at = content.size(); }
        std::string content;
        std::atomic<size_t> paused_at{0};

      private:
        std::vector<char> buffer_ = std::vector<char>(BATCH_SIZE);
    };
    const std::string content = sample(100000);
    const std::string wire = blocks_of(content, DATA_BLOCK_SIZE);
    const size_t first_blocks = 10;
    const size_t first_wire = first_blocks * (HEADER_SIZE + DATA_BLOCK_SIZE);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    Counter counter;
    bool paused_between = false;
    std::thread writer([&] {
        // Ten blocks, then nothing until the reader has taken them and said that it waits.
        write_full(ends[1], wire.data(), first_wire);
        for (int wait = 0; wait < 5000 && !paused_between; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            paused_between = counter.paused_at == first_blocks * DATA_BLOCK_SIZE;
        }
        write_full(ends[1], wire.data() + first_wire, wire.size() - first_wire);
    });
    const char* failure = "";
    EXPECT_EQ(receive_blocks(Peer{ends[0]}, static_cast<int32_t>(content.size()), &counter,
                             count_await, &failure),
              0)
        << failure;
    writer.join();
    EXPECT_TRUE(paused_between) << "told of the pause after the first ten blocks";
    EXPECT_EQ(counter.content, content);
    close(ends[0]);
    close(ends[1]);
}

TEST(BlockStreamTest, RefusesEveryMalformedBlock) {
    struct Case {
        const char* name;
        std::string wire;
        int32_t size;
    };
    const Case cases[] = {
        {"an empty block", header_bytes(OP_DATA, 0) + message(OP_DATA, "abc"), 3},
        {"a negative length", header_bytes(OP_DATA, -1), 3},
        {"a block larger than any the client sends", message(OP_DATA, sample(4097)), 5000},
        {"a block past the announced size", message(OP_DATA, "abcd"), 3},
        {"another opcode", message(OP_READ_LINE, "abc"), 3},
        {"the stream ends inside a header", header_bytes(OP_DATA, 3).substr(0, 2), 3},
        {"the stream ends inside a block", header_bytes(OP_DATA, 3) + "ab", 3},
        {"the stream ends before the last block", message(OP_DATA, "ab"), 3},
    };
    for (const Case& c : cases) {
        Reading reading = read_upload(c.wire, c.size, 65536);
        EXPECT_EQ(reading.status, -1) << c.name;
        EXPECT_NE(reading.failure, "") << c.name;
    }
}
