#include "server/content_store.h"

#include "protocol/io.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

// Slots that an upload keeps using however slowly it comes, the one received into and the one
// last handed on; an upload that has used more gives all their memory back when it pauses.
constexpr int STEADY_SLOTS = 2;

// Page-aligned, so that a slot's memory can be given back whole (a failed madvise only keeps it);
// its fields are left unset, so that a slot never received into takes no memory.
struct alignas(4096) ContentStore::Slot {
    int count; // pieces of content in bytes
    struct iovec pieces[BATCH_PIECES];
    char bytes[BATCH_SIZE];
};

ContentStore::ContentStore(int file, Sha256* digest) : file_(file), digest_(digest) {
    void* ring = mmap(nullptr, SLOT_COUNT * sizeof(Slot), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED)
        throw std::bad_alloc();
    // Small pages only: a huge one would make a short upload hold megabytes, and could not be
    // given back a slot at a time.
    madvise(ring, SLOT_COUNT * sizeof(Slot), MADV_NOHUGEPAGE);
    slots_ = static_cast<Slot*>(ring);
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        new (&slots_[slot]) Slot;
    // Slot 0 is lent at once; the others wait as a stack, slot 1 on top.
    for (int slot = SLOT_COUNT - 1; slot > 0; --slot)
        free_[free_count_++] = slot;
    write_failed_ = file_ < 0;
    writer_ = std::thread([this] { write_loop(); });
    digester_ = std::thread([this] { digest_loop(); });
}

ContentStore::~ContentStore() {
    finish();
    munmap(slots_, SLOT_COUNT * sizeof(Slot));
}

char* ContentStore::next_buffer() {
    return slots_[receiving_].bytes;
}

void ContentStore::take(const struct iovec* pieces, int count) {
    std::unique_lock<std::mutex> hold(lock_);
    paused_ = false;
    Slot& slot = slots_[receiving_];
    std::copy_n(pieces, count, slot.pieces);
    slot.count = count;
    order_[published_ % SLOT_COUNT] = receiving_;
    ++published_;
    work_.notify_all();
    space_.wait(hold, [this] { return free_count_ > 0; });
    receiving_ = free_[--free_count_];
    touched_ = std::max(touched_, SLOT_COUNT - free_count_);
}

void ContentStore::idle() {
    std::lock_guard<std::mutex> hold(lock_);
    paused_ = true;
    // The slot lent to this thread holds nothing yet, and no other thread touches it.
    if (touched_ > STEADY_SLOTS)
        madvise(&slots_[receiving_], sizeof(Slot), MADV_DONTNEED);
    give_back();
}

void ContentStore::release(size_t sequence) {
    free_[free_count_++] = order_[sequence % SLOT_COUNT];
    space_.notify_one();
    if (paused_)
        give_back();
}

void ContentStore::give_back() {
    if (std::min(written_, digested_) < published_ || touched_ <= STEADY_SLOTS)
        return;
    // Nothing is in flight and the session's thread holds its slot: the other touched ones lie on
    // top of the free stack. They give their memory back and lie, untouched again, on the
    // untouched ones.
    for (int below = 1; below < touched_; ++below)
        madvise(&slots_[free_[free_count_ - below]], sizeof(Slot), MADV_DONTNEED);
    touched_ = 1;
}

void ContentStore::write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return written_ < published_ || ending_; });
        if (written_ == published_)
            return;
        const Slot& slot = slots_[order_[written_ % SLOT_COUNT]];
        bool skip = write_failed_;
        hold.unlock();
        // The writing advances its own copy of the pieces; the digester reads the slot's.
        struct iovec pieces[BATCH_PIECES];
        std::copy_n(slot.pieces, slot.count, pieces);
        bool failed = !skip && write_vector(file_, pieces, slot.count) < 0;
        hold.lock();
        write_failed_ = write_failed_ || failed;
        if (++written_ <= digested_)
            release(written_ - 1);
    }
}

void ContentStore::digest_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return digested_ < published_ || ending_; });
        if (digested_ == published_)
            return;
        const Slot& slot = slots_[order_[digested_ % SLOT_COUNT]];
        bool skip = digest_failed_ || write_failed_;
        hold.unlock();
        bool failed = false;
        for (int piece = 0; piece < slot.count && !skip && !failed; ++piece)
            failed = digest_->add(slot.pieces[piece].iov_base, slot.pieces[piece].iov_len) < 0;
        hold.lock();
        digest_failed_ = digest_failed_ || failed;
        if (++digested_ <= written_)
            release(digested_ - 1);
    }
}

bool ContentStore::finish() {
    if (!finished_) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        work_.notify_all();
        writer_.join();
        digester_.join();
        finished_ = true;
    }
    return !write_failed_ && !digest_failed_;
}
