#include "server/conversation/content_store.h"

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

// Feeds the count pieces to digest.
static void digest_pieces(Sha256* digest, const struct iovec* pieces, int count) {
    for (int piece = 0; piece < count; ++piece)
        digest->add(pieces[piece].iov_base, pieces[piece].iov_len);
}

ContentStore::ContentStore(FileWriter& writer, int file, Sha256* digest)
    : file_writer_(writer), file_(file), digest_(digest) {
    write_failed_ = file_ < 0;
    if (!map_ring()) {
        write_failed_ = true;
        return;
    }
    // Slot 0 is lent at once; the others wait as a stack, slot 1 on top.
    for (int slot = slot_count_ - 1; slot > 0; --slot)
        free_[free_count_++] = slot;
    threaded_ = start_threads();
}

ContentStore::~ContentStore() {
    finish();
    if (slots_ != nullptr)
        munmap(slots_, slot_count_ * sizeof(Slot));
}

bool ContentStore::map_ring() {
    for (int count = SLOT_COUNT; count > 0; count /= 2) {
        void* ring = mmap(nullptr, count * sizeof(Slot), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED)
            continue;
        // Small pages only: a huge one would make a short upload hold megabytes, and could not
        // be given back a slot at a time.
        madvise(ring, count * sizeof(Slot), MADV_NOHUGEPAGE);
        slots_ = static_cast<Slot*>(ring);
        slot_count_ = count;
        for (int slot = 0; slot < count; ++slot)
            new (&slots_[slot]) Slot;
        return true;
    }
    return false;
}

bool ContentStore::start_threads() {
    if (pthread_create(&writer_, nullptr, run_writer, this) != 0)
        return false;
    if (pthread_create(&digester_, nullptr, run_digester, this) == 0)
        return true;
    signal_end();
    pthread_join(writer_, nullptr);
    return false;
}

void ContentStore::signal_end() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    work_.notify_all();
}

void ContentStore::end_threads() {
    if (!threaded_)
        return;
    signal_end();
    pthread_join(writer_, nullptr);
    pthread_join(digester_, nullptr);
    threaded_ = false;
}

void* ContentStore::run_writer(void* store) {
    static_cast<ContentStore*>(store)->write_loop();
    return nullptr;
}

void* ContentStore::run_digester(void* store) {
    static_cast<ContentStore*>(store)->digest_loop();
    return nullptr;
}

char* ContentStore::next_buffer() {
    return slots_ != nullptr ? slots_[receiving_].bytes : discard_;
}

size_t ContentStore::buffer_size() const {
    return slots_ != nullptr ? BATCH_SIZE : DISCARD_SIZE;
}

void ContentStore::take(const struct iovec* pieces, int count) {
    if (!threaded_) {
        // The slot is stored before the next batch is received into it.
        write_failed_ = write_failed_ || file_writer_.write(file_, pieces, count) != 0;
        if (!write_failed_)
            digest_pieces(digest_, pieces, count);
        return;
    }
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
    touched_ = std::max(touched_, slot_count_ - free_count_);
}

void ContentStore::idle() {
    if (!threaded_)
        return;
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
        bool failed = !skip && file_writer_.write(file_, slot.pieces, slot.count) != 0;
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
        bool skip = write_failed_;
        hold.unlock();
        if (!skip)
            digest_pieces(digest_, slot.pieces, slot.count);
        hold.lock();
        if (++digested_ <= written_)
            release(digested_ - 1);
    }
}

bool ContentStore::finish() {
    end_threads();
    return !write_failed_;
}
