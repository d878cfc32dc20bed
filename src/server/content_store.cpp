#include "server/content_store.h"

#include "protocol/io.h"

#include <algorithm>
#include <cstring>

// Slots in the ring, and the bytes each holds: a batch of the block reader's.
constexpr size_t SLOT_COUNT = 4;
constexpr size_t SLOT_SIZE = 128 * 1024;

struct ContentStore::Slot {
    size_t size = 0;
    char bytes[SLOT_SIZE];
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

void ContentStore::add(const char* bytes, size_t count) {
    while (count > 0) {
        Slot& slot = slots_[published_ % SLOT_COUNT];
        size_t step = std::min(count, SLOT_SIZE - filling_);
        memcpy(slot.bytes + filling_, bytes, step);
        filling_ += step;
        bytes += step;
        count -= step;
        if (filling_ == SLOT_SIZE)
            publish();
    }
    // What arrived is on its way at once, so that the file grows as the upload comes.
    if (filling_ > 0)
        publish();
}

// Hands the slot being filled to both threads and waits until the next one is free.
void ContentStore::publish() {
    std::unique_lock<std::mutex> hold(lock_);
    slots_[published_ % SLOT_COUNT].size = filling_;
    ++published_;
    filling_ = 0;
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
        bool failed = !skip && write_full(file_, slot.bytes, slot.size) < 0;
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
        bool failed = !skip && digest_->add(slot.bytes, slot.size) < 0;
        hold.lock();
        digest_failed_ = digest_failed_ || failed;
        ++digested_;
        changed_.notify_all();
    }
}

bool ContentStore::finish() {
    if (!finished_) {
        if (filling_ > 0)
            publish();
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
