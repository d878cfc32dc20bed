#include "server/content_store.h"

#include "protocol/io.h"

#include <algorithm>
#include <cstring>

// Slots in the ring, each a batch of the block reader's.
constexpr size_t SLOT_COUNT = 4;

struct ContentStore::Slot {
    int count = 0; // pieces of content in bytes
    struct iovec pieces[BATCH_PIECES];
    char bytes[BATCH_SIZE];
};

ContentStore::ContentStore(int file, Sha256* digest)
    : file_(file), digest_(digest), slots_(std::make_unique<Slot[]>(SLOT_COUNT)) {
    write_failed_ = file_ < 0;
    writer_ = std::thread([this] { write_loop(); });
    digester_ = std::thread([this] { digest_loop(); });
}

ContentStore::~ContentStore() {
    finish();
}

char* ContentStore::next_buffer() {
    return slots_[published_ % SLOT_COUNT].bytes;
}

void ContentStore::take(const struct iovec* pieces, int count) {
    std::unique_lock<std::mutex> hold(lock_);
    Slot& slot = slots_[published_ % SLOT_COUNT];
    std::copy_n(pieces, count, slot.pieces);
    slot.count = count;
    ++published_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return published_ - std::min(written_, digested_) < SLOT_COUNT; });
}

void ContentStore::write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return written_ < published_ || ending_; });
        if (written_ == published_)
            return;
        const Slot& slot = slots_[written_ % SLOT_COUNT];
        bool skip = write_failed_;
        hold.unlock();
        // The writing advances its own copy of the pieces; the digester reads the slot's.
        struct iovec pieces[BATCH_PIECES];
        std::copy_n(slot.pieces, slot.count, pieces);
        bool failed = !skip && write_vector(file_, pieces, slot.count) < 0;
        hold.lock();
        write_failed_ = write_failed_ || failed;
        ++written_;
        changed_.notify_all();
    }
}

void ContentStore::digest_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return digested_ < published_ || ending_; });
        if (digested_ == published_)
            return;
        const Slot& slot = slots_[digested_ % SLOT_COUNT];
        bool skip = digest_failed_ || write_failed_;
        hold.unlock();
        bool failed = false;
        for (int piece = 0; piece < slot.count && !skip && !failed; ++piece)
            failed = digest_->add(slot.pieces[piece].iov_base, slot.pieces[piece].iov_len) < 0;
        hold.lock();
        digest_failed_ = digest_failed_ || failed;
        ++digested_;
        changed_.notify_all();
    }
}

bool ContentStore::finish() {
    if (!finished_) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        writer_.join();
        digester_.join();
        finished_ = true;
    }
    return !write_failed_ && !digest_failed_;
}
