// The content of one upload on its way to the disk: received straight into a ring of slots,
// written to its file and fed to its digest by two threads of their own, each in order, while
// the session's thread goes on receiving into the next slot.
// On one core the three jobs add up; on three they overlap, and an upload goes as fast as the
// slowest of them. A slot takes memory once it is used, and the freed ones are used again first:
// an upload that comes slowly holds two, one that comes faster than it can be stored up to four
// MiB, given back when it pauses.
// What cannot be had is done without: a smaller ring when the whole one cannot be mapped, the
// session's thread writing and digesting each slot itself when no thread can be started (the
// process limit), and, without the memory of even one slot, an upload received and thrown away.
#pragma once

#include "protocol/block_stream.h"
#include "server/store/digest.h"
#include "server/store/disk.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>

class ContentStore final : public BatchReceiver {
  public:
    // Starts storing into file (a handle of writer, or -1 to keep nothing) and digest. Never
    // throws: what it cannot have it does without (see usable()).
    ContentStore(FileWriter& writer, int file, Sha256* digest);
    // Finishes, if finish() was not called.
    ~ContentStore();
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // Returns false when not even one slot's memory could be had: the upload is received into
    // a small buffer and thrown away, and finish() returns false.
    bool usable() const { return slots_ != nullptr; }
    // Returns the slot to receive into next: the same one until take() is called.
    char* next_buffer() override;
    // Returns the size of that buffer: BATCH_SIZE, or a small one when the store is not usable.
    size_t buffer_size() const override;
    // Hands the slot's content on to both threads at once, so that the file grows as the upload
    // comes, and waits until the next slot is free; without threads, writes and digests it
    // before it returns.
    void take(const struct iovec* pieces, int count) override;
    // Notes that the upload pauses: an upload that has used more slots than it keeps using
    // however slowly it comes gives their memory back, its own at once, the others once nothing
    // is in flight.
    void idle() override;
    // Waits until both threads have done everything and ends them.
    // Returns true when every byte was written and digested (and the file was one).
    bool finish();

    struct Slot;

  private:
    // Slots in the whole ring, each a batch of the block reader's: enough that no thread waits
    // for another's wake-up (bench/README.md, "the ring").
    static constexpr int SLOT_COUNT = 16;
    // What an unusable store receives into: one whole block with its header.
    static constexpr size_t DISCARD_SIZE = HEADER_SIZE + DATA_BLOCK_SIZE;

    // Maps the largest ring that can be had, halving down to one slot. Returns false when not
    // even one slot can be mapped.
    bool map_ring();
    // Starts the writer and the digester. Returns false, with neither running, when either
    // cannot be started.
    bool start_threads();
    // Tells the threads that nothing more comes.
    void signal_end();
    // Waits until both threads, if they run, have done everything and ends them.
    void end_threads();
    // Runs the store's writer, or its digester (store is the ContentStore). Returns nullptr.
    static void* run_writer(void* store);
    static void* run_digester(void* store);
    void write_loop();
    void digest_loop();
    // Puts back the slot of sequence, which both threads are done with, on top of the free ones.
    // Called with lock_ held.
    void release(size_t sequence);
    // Gives back the memory of the free slots, when nothing is in flight and more were used than
    // an upload keeps using. Called with lock_ held, while the session's thread is paused.
    void give_back();

    FileWriter& file_writer_;
    int file_;
    Sha256* digest_;
    Slot* slots_ = nullptr; // slot_count_ of them, mapped by the store itself
    int slot_count_ = 0;
    bool threaded_ = false; // the writer and the digester run; else take() stores each slot
    int receiving_ = 0;     // the slot lent to the session's thread, slot 0 first
    // Guarded by lock_: the slot of each sequence handed on, by sequence modulo SLOT_COUNT; the
    // free slots as a stack, the ever-used ones on top; how many slots hold memory.
    int order_[SLOT_COUNT] = {};
    int free_[SLOT_COUNT] = {};
    int free_count_ = 0;
    int touched_ = 1; // the receiving slot, from the start
    // Guarded by lock_: slots handed on, written, digested; failures; the end.
    std::mutex lock_;
    std::condition_variable work_;  // for the two threads: a slot handed on, or the end
    std::condition_variable space_; // for the session's thread: a slot put back
    size_t published_ = 0;
    size_t written_ = 0;
    size_t digested_ = 0;
    bool write_failed_ = false;
    bool paused_ = false; // the session's thread waits for the connection, holding its slot
    bool ending_ = false;
    pthread_t writer_{};
    pthread_t digester_{};
    char discard_[DISCARD_SIZE]; // lent when the store is not usable
};
