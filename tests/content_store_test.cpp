// The store behind an upload: content written and digested whole and in order however far its
// ring backs up behind a slow file, and the memory of a backlog given back once the upload pauses.
#include "protocol/io.h"
#include "server/content_store.h"
#include "server/digest.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Slots in the store's ring (its own constant is private): the batches it takes before the
// session's thread waits for the writer.
constexpr int RING_SLOTS = 16;

// Returns the SHA-256 of bytes, or "" when the library fails.
std::string sha256_of(const std::string& bytes) {
    Sha256 digest;
    digest.add(bytes.data(), bytes.size());
    return digest.finish();
}

// Returns the resident memory of this process in bytes, as the system counts it.
long resident_bytes() {
    long pages_total = 0, pages_resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    int read = fscanf(statm, "%ld %ld", &pages_total, &pages_resident);
    fclose(statm);
    return read == 2 ? pages_resident * sysconf(_SC_PAGESIZE) : -1;
}

// A pipe standing for the upload's file, read by a thread of its own once it is let go, so that
// the store's writer blocks and its ring backs up until then. What comes out is digested, not
// kept, so that reading it takes no memory.
class SlowFile {
  public:
    SlowFile() {
        EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
        reader_ = std::thread([this] {
            while (!let_go_)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            char buffer[65536];
            ssize_t got;
            while ((got = read(ends_[0], buffer, sizeof buffer)) > 0) {
                digest_.add(buffer, static_cast<size_t>(got));
                size_ += static_cast<size_t>(got);
            }
        });
    }
    ~SlowFile() {
        end();
        close(ends_[0]);
    }
    // Returns the descriptor the store writes to.
    int descriptor() const { return ends_[1]; }
    // Lets the reader drain the pipe.
    void let_go() { let_go_ = true; }
    // Closes the writing end and waits for the reader. Returns the SHA-256 of everything that
    // was written, and its size in size.
    std::string end(size_t* size = nullptr) {
        let_go();
        if (ends_[1] >= 0) {
            close(ends_[1]);
            ends_[1] = -1;
            reader_.join();
            sha256_ = digest_.finish();
        }
        if (size != nullptr)
            *size = size_;
        return sha256_;
    }

  private:
    int ends_[2] = {-1, -1};
    std::atomic<bool> let_go_{false};
    std::thread reader_;
    Sha256 digest_;
    size_t size_ = 0;
    std::string sha256_;
};

// Copies content into the store's next buffer and hands it on as pieces of piece bytes, spread
// over the buffer with a gap between them, as the content lies between block headers.
void hand_on(ContentStore* store, const std::string& content, size_t piece) {
    char* buffer = store->next_buffer();
    struct iovec pieces[BATCH_PIECES];
    int count = 0;
    size_t at = 0;
    for (size_t offset = 0; offset < content.size(); offset += piece) {
        size_t size = std::min(piece, content.size() - offset);
        memcpy(buffer + at, content.data() + offset, size);
        pieces[count++] = {buffer + at, size};
        at += size + HEADER_SIZE;
    }
    store->take(pieces, count);
}

// Returns size bytes that differ from batch to batch.
std::string batch_bytes(size_t size, int batch) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 13 + static_cast<size_t>(batch) * 101 + i / 509);
    return bytes;
}

} // namespace

TEST(ContentStoreTest, ContentIsWrittenAndDigestedWholeAndInOrderThroughABackedUpRing) {
    // Batches of every shape: one byte, whole blocks, pieces short and long, a full buffer.
    const size_t pieces[] = {1, DATA_BLOCK_SIZE, 7, 4095, 333, DATA_BLOCK_SIZE};
    SlowFile file;
    Sha256 digest;
    std::string sent;
    {
        ContentStore store(file.descriptor(), &digest);
        // Three rings' worth: the first fills the ring behind the blocked writer, and the
        // slots then come back in the order that the writer frees them.
        for (int batch = 0; batch < 3 * RING_SLOTS; ++batch) {
            size_t piece = pieces[batch % 6];
            size_t fit = std::min(BATCH_SIZE / (piece + HEADER_SIZE), size_t{BATCH_PIECES}) * piece;
            std::string content =
                batch_bytes(std::min(fit, 1 + static_cast<size_t>(batch) * 5003), batch);
            if (batch == RING_SLOTS - 2)
                file.let_go();
            hand_on(&store, content, piece);
            sent += content;
        }
        EXPECT_TRUE(store.finish());
    }
    size_t written = 0;
    const std::string expected = sha256_of(sent);
    EXPECT_EQ(file.end(&written), expected) << "the file's content came out of order or changed";
    EXPECT_EQ(written, sent.size());
    EXPECT_EQ(digest.finish(), expected);
}

TEST(ContentStoreTest, APausedUploadGivesBackTheMemoryOfItsBacklog) {
    SlowFile file;
    Sha256 digest;
    const std::string content = batch_bytes(BATCH_BLOCKS * DATA_BLOCK_SIZE, 1);
    std::string all;
    for (int batch = 0; batch < 2 * RING_SLOTS; ++batch)
        all += content;
    const std::string expected = sha256_of(all);
    all.clear();
    all.shrink_to_fit();
    ContentStore store(file.descriptor(), &digest);
    long before = resident_bytes();
    // A whole ring of full batches behind a writer that cannot write: every slot holds memory.
    for (int batch = 0; batch < RING_SLOTS - 1; ++batch)
        hand_on(&store, content, DATA_BLOCK_SIZE);
    memset(store.next_buffer(), 'x', BATCH_SIZE);
    long backed_up = resident_bytes();
    const long ring = RING_SLOTS * static_cast<long>(BATCH_SIZE);
    EXPECT_GE(backed_up - before, ring * 9 / 10) << "the backlog should hold the ring's memory";
    // The file takes it all while the upload pauses: the slots give their memory back.
    file.let_go();
    hand_on(&store, content, DATA_BLOCK_SIZE);
    store.idle();
    long paused = backed_up;
    for (int wait = 0; wait < 500 && backed_up - paused < ring * 9 / 10; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        paused = resident_bytes();
    }
    EXPECT_GE(backed_up - paused, ring * 9 / 10) << "resident " << backed_up << " then " << paused;
    // The upload goes on into the slots given back, and the content stays whole.
    for (int batch = 0; batch < RING_SLOTS; ++batch)
        hand_on(&store, content, DATA_BLOCK_SIZE);
    EXPECT_TRUE(store.finish());
    size_t written = 0;
    EXPECT_EQ(file.end(&written), expected);
    EXPECT_EQ(written, content.size() * (2 * RING_SLOTS));
    EXPECT_EQ(digest.finish(), expected);
}
