// The store behind an upload: content written and digested whole and in order however far its
// ring backs up behind a slow file, the memory of a backlog given back once the upload pauses,
// and an upload still stored, or received to its end and refused, when the store's memory or
// threads cannot be had.
#include "protocol/io.h"
#include "server/conversation/content_store.h"
#include "server/conversation/limits.h"
#include "server/conversation/uploads.h"
#include "server/store/digest.h"
#include "server/store/storage_disk.h"
#include "support/messages.h"
#include "support/sanitizers.h"
#include "support/scratch_folder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Slots in the store's ring (its own constant is private): the batches it takes before the
// session's thread waits for the writer.
constexpr int RING_SLOTS = 16;

// Returns the address space (total) or the resident memory of this process in bytes, as the
// system counts them, or -1.
long mapped_bytes(bool resident) {
    long pages_total = 0, pages_resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    int read = fscanf(statm, "%ld %ld", &pages_total, &pages_resident);
    fclose(statm);
    return read == 2 ? (resident ? pages_resident : pages_total) * sysconf(_SC_PAGESIZE) : -1;
}

// Returns the resident memory of this process in bytes, or -1.
long resident_bytes() {
    return mapped_bytes(true);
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
        ContentStore store(descriptor_writer(), file.descriptor(), &digest);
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
    ContentStore store(descriptor_writer(), file.descriptor(), &digest);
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

namespace {

// What a child short of address space found, written back to the test.
struct ShortReport {
    int received;  // receive_blocks' result, or receive_upload's
    bool usable;   // the store's own word
    bool finished; // its finish()
    bool in_step;  // the bytes sent after the upload came next on the connection
    char digest[SHA256_HEX_SIZE + 1];
};

// How a child short of address space or threads ends.
enum ShortExit { SHORT_REPORTED, SHORT_NOT_READY, SHORT_NO_FILTER, SHORT_NO_REPORT, SHORT_THREW };

// Lowers the address space limit of this process to room bytes beyond what it has mapped.
// Returns true when it could.
bool limit_address_space(size_t room) {
    struct rlimit limit;
    long mapped = mapped_bytes(false);
    if (mapped < 0 || getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(mapped) + room;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Makes every clone3 of this process fail with EAGAIN, as the system call that starts a thread
// here fails at the process limit (a fork is a clone, and goes on). Returns true when it could.
bool refuse_threads() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What came of a child short of address space or threads.
struct ShortRun {
    int status = -1; // as waitpid tells it
    bool reported = false;
    ShortReport report{};
};

// Forks a child that runs body on its end of a connection, while this process sends wire to the
// other end as a client would, whatever the child does with it. body has what needs memory,
// lowers the limit with limit_address_space, fills in the report and returns SHORT_REPORTED or
// why not. Returns how the child ended and what it reported.
ShortRun run_short(const std::string& wire,
                   const std::function<int(int connection, ShortReport* report)>& body) {
    ShortRun run;
    int ends[2];
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return run;
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;
    pid_t child = report[0] >= 0 ? fork() : -1;
    if (child == 0) {
        // Never back into the test runner, whatever the store does.
        int status = SHORT_THREW;
        try {
            ShortReport result{};
            status = body(ends[0], &result);
            if (status == SHORT_REPORTED &&
                write_full(report[1], &result, sizeof result) != sizeof result)
                status = SHORT_NO_REPORT;
        } catch (...) {
        }
        _exit(status);
    }
    if (report[1] >= 0)
        close(report[1]);
    if (child > 0) {
        std::thread client([&] {
            for (size_t at = 0; at < wire.size();) {
                ssize_t sent = send(ends[1], wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                at += static_cast<size_t>(sent);
            }
        });
        run.reported = read_full(report[0], &run.report, sizeof run.report) ==
                       static_cast<ssize_t>(sizeof run.report);
        waitpid(child, &run.status, 0);
        // The child's end goes with it; this ends a client still sending.
        shutdown(ends[1], SHUT_RDWR);
        client.join();
    }
    close(ends[0]);
    close(ends[1]);
    if (report[0] >= 0)
        close(report[0]);
    return run;
}

// Succeeds when the child of run ended by itself, neither killed nor by an exception, and
// reported.
::testing::AssertionResult ended_and_reported(const ShortRun& run) {
    if (run.status == -1)
        return ::testing::AssertionFailure() << "no child could be started";
    if (WIFSIGNALED(run.status))
        return ::testing::AssertionFailure()
               << "the child was ended by " << strsignal(WTERMSIG(run.status));
    if (WEXITSTATUS(run.status) == SHORT_THREW)
        return ::testing::AssertionFailure() << "the child threw";
    if (WEXITSTATUS(run.status) != SHORT_REPORTED || !run.reported)
        return ::testing::AssertionFailure() << "the child ended with " << run.status;
    return ::testing::AssertionSuccess();
}

// What an upload sends after its blocks, which must stay on the connection.
const std::string AFTER_UPLOAD = message(OP_READ_LINE, "siguiente");

// Reads what follows an upload on connection. Returns true when it is AFTER_UPLOAD.
bool next_is_after_upload(int connection) {
    std::string next(AFTER_UPLOAD.size(), '\0');
    return read_full(connection, next.data(), next.size()) == static_cast<ssize_t>(next.size()) &&
           next == AFTER_UPLOAD;
}

// Several times what the smaller rings hold, so that their slots are used again.
const size_t SHORT_UPLOAD_SIZE = 3 * 1024 * 1024 + 17;

// What a child is left: address space beyond what it has mapped, threads or not; and what the
// store does with it.
struct Shortage {
    const char* name;
    size_t room; // 0: no limit
    bool threads;
    bool usable; // a smaller ring stores the upload whole; without one the upload is refused
};

void PrintTo(const Shortage& shortage, std::ostream* out) {
    *out << shortage.name;
}

// Room for a ring of no slot at all; for one of two slots (and for a thread's stack only where
// earlier threads left theirs to be reused); for the whole ring but no thread.
const Shortage HALF_A_SLOT = {"HalfASlot", BATCH_SIZE / 2, true, false};
const Shortage THREE_SLOTS = {"ThreeSlots", 3 * BATCH_SIZE, true, true};
const Shortage NO_THREADS = {"NoThreads", 0, false, true};

class ContentStoreShortTest : public ::testing::TestWithParam<Shortage> {};

} // namespace

TEST_P(ContentStoreShortTest, NeitherThrowsNorAbortsAndSaysWhetherItStored) {
    const Shortage& shortage = GetParam();
#ifdef WITH_ADDRESS_SANITIZER
    if (shortage.room > 0)
        GTEST_SKIP() << "AddressSanitizer maps its shadow memory beyond any address space limit";
#endif
    ScratchFolder scratch;
    const std::string path = scratch / "fichero";
    const std::string content = batch_bytes(SHORT_UPLOAD_SIZE, 5);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ShortRun run =
        run_short(upload_messages(content).substr(HEADER_SIZE) + AFTER_UPLOAD,
                  [&](int connection, ShortReport* report) {
                      Sha256 digest;
                      const char* failure = "";
                      if (!shortage.threads && !refuse_threads())
                          return SHORT_NO_FILTER;
                      if (shortage.room > 0 && !limit_address_space(shortage.room))
                          return SHORT_NOT_READY;
                      {
                          ContentStore store(descriptor_writer(), file, &digest);
                          report->usable = store.usable();
                          SessionWaits waits = start_session_clock(ServerOptions{}, connection);
                          report->received = receive_blocks(
                              waits.peer, static_cast<int32_t>(content.size()), &store,
                              [&waits] { begin_wait(&waits); }, &failure);
                          report->finished = store.finish();
                      }
                      report->in_step = next_is_after_upload(connection);
                      if (report->finished) {
                          std::string sum = digest.finish();
                          memcpy(report->digest, sum.data(), std::min(sum.size(), SHA256_HEX_SIZE));
                      }
                      return SHORT_REPORTED;
                  });
    close(file);

    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == SHORT_NO_FILTER)
        GTEST_SKIP() << "no system call filter can be installed here";
    ASSERT_TRUE(ended_and_reported(run));
    EXPECT_EQ(run.report.received, 0);
    EXPECT_TRUE(run.report.in_step) << "the upload is received exactly to its end either way";
    EXPECT_EQ(run.report.usable, shortage.usable);
    EXPECT_EQ(run.report.finished, shortage.usable);
    if (shortage.usable) {
        const std::string expected = sha256_of(content);
        EXPECT_EQ(std::string(run.report.digest), expected);
        EXPECT_EQ(sha256_of(read_file(path)), expected) << "the file is not the upload";
    } else {
        EXPECT_EQ(read_file(path), "") << "a store without memory keeps nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Room, ContentStoreShortTest,
                         ::testing::Values(HALF_A_SLOT, THREE_SLOTS, NO_THREADS),
                         [](const ::testing::TestParamInfo<Shortage>& info) {
                             return std::string(info.param.name);
                         });

TEST(ContentStoreTest, AnUploadWithoutMemoryToStoreItIsRefusedOnceReceivedWhole) {
#ifdef WITH_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer maps its shadow memory beyond any address space limit";
#endif
    ScratchFolder scratch;
    const std::string content = batch_bytes(SHORT_UPLOAD_SIZE, 6);
    ShortRun run = run_short(
        upload_messages(content) + AFTER_UPLOAD, [&](int connection, ShortReport* report) {
            const std::string path = scratch / "tarea.bin";
            VersionFile stored;
            const char* failure = "";
            if (!limit_address_space(HALF_A_SLOT.room))
                return SHORT_NOT_READY;
            SessionWaits waits = start_session_clock(ServerOptions{}, connection);
            auto create = [&path](int64_t, UploadResult*) {
                return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            };
            report->received =
                static_cast<int>(receive_upload(&waits, "tarea.bin", create, descriptor_writer(),
                                                "tarea.bin", {INT32_MAX, -1}, &stored, &failure));
            report->in_step = next_is_after_upload(connection);
            return SHORT_REPORTED;
        });

    ASSERT_TRUE(ended_and_reported(run));
    EXPECT_EQ(run.report.received, static_cast<int>(UploadResult::NOT_WRITTEN));
    EXPECT_TRUE(run.report.in_step) << "the client must read the refusal that follows";
}
