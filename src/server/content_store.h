// The content of one upload on its way to the disk: received straight into a ring of slots,
// written to its file and fed to its digest by two threads of their own, each in order, while
// the session's thread goes on receiving into the next slot.
// On one core the three jobs add up; on three they overlap, and an upload goes as fast as the
// slowest of them.
#pragma once

#include "server/block_stream.h"
#include "server/digest.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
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

    // Returns the slot to receive into next.
    char* next_buffer() override;
    // Hands the slot's content on to both threads at once, so that the file grows as the upload
    // comes, and waits until the next slot is free.
    void take(const struct iovec* pieces, int count) override;
    // Waits until both threads have done everything and ends them.
    // Returns true when every byte was written and digested (and the file was one).
    bool finish();

    struct Slot;

  private:
    void write_loop();
    void digest_loop();

    int file_;
    Sha256* digest_;
    std::unique_ptr<Slot[]> slots_;
    // Guarded by lock_: slots handed on, written, digested; failures; the end.
    std::mutex lock_;
    std::condition_variable changed_;
    size_t published_ = 0;
    size_t written_ = 0;
    size_t digested_ = 0;
    bool write_failed_ = false;
    bool digest_failed_ = false;
    bool ending_ = false;
    bool finished_ = false;
    std::thread writer_;
    std::thread digester_;
};
