// The content of one upload on its way to the disk: received straight into a ring of slots,
// written to its file and fed to its digest by two threads of their own, each in order, while
// the session's thread goes on receiving into the next slot.
// On one core the three jobs add up; on three they overlap, and an upload goes as fast as the
// slowest of them. A slot takes memory once it is used, and the freed ones are used again first:
// an upload that comes slowly holds two, one that comes faster than it can be stored up to four
// MiB, given back when it pauses.
#pragma once

#include "server/block_stream.h"
#include "server/digest.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class ContentStore final : public BatchReceiver {
  public:
    // Starts storing into file (a descriptor, or -1 to keep nothing) and digest.
    ContentStore(int file, Sha256* digest);
    // Finishes, if finish() was not called.
    ~ContentStore();
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // Returns the slot to receive into next: the same one until take() is called.
    char* next_buffer() override;
    // Hands the slot's content on to both threads at once, so that the file grows as the upload
    // comes, and waits until the next slot is free.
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
    // Slots in the ring, each a batch of the block reader's: enough that the three threads go on
    // working through each other's wake-ups, which on a virtual machine take as long as a slot.
    static constexpr int SLOT_COUNT = 16;

    void write_loop();
    void digest_loop();
    // Puts back the slot of sequence, which both threads are done with, on top of the free ones.
    // Called with lock_ held.
    void release(size_t sequence);
    // Gives back the memory of the free slots, when nothing is in flight and more were used than
    // an upload keeps using. Called with lock_ held, while the session's thread is paused.
    void give_back();

    int file_;
    Sha256* digest_;
    Slot* slots_ = nullptr; // SLOT_COUNT of them, mapped by the store itself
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
    bool digest_failed_ = false;
    bool paused_ = false; // the session's thread waits for the connection, holding its slot
    bool ending_ = false;
    bool finished_ = false;
    std::thread writer_;
    std::thread digester_;
};
