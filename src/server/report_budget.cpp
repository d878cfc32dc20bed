#include "server/report_budget.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// What the processes share: the bucket, in one word so that one compare-and-swap moves it whole
// (the millisecond up to which it has been refilled, and the lines left in it), the lines left
// out since they were last told, and the second in which they were last told.
// The addresses whose allowances are kept apart, and how many places an address may take.
constexpr size_t ADDRESS_SLOTS = 1024;
constexpr size_t ADDRESS_PROBES = 8;

// One address's allowance: the hash of the address (0: none yet), its window and the lines it
// took in it, in one word, and its lines left out there.
struct AddressSlot {
    std::atomic<uint64_t> key{0};
    std::atomic<uint64_t> window{0};
    std::atomic<uint64_t> omitted{0};
};

struct SharedBudget {
    std::atomic<uint64_t> bucket{0};
    std::atomic<uint64_t> omitted{0};
    std::atomic<uint64_t> told_second{0};
    // The last slot is shared by the addresses that find no place of their own.
    AddressSlot addresses[ADDRESS_SLOTS + 1];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

// The low bits of the bucket's word count its lines; the others hold its millisecond.
constexpr int LINE_BITS = 20;
constexpr uint64_t LINE_MASK = (uint64_t{1} << LINE_BITS) - 1;
static_assert(REPORT_LINES_BURST <= LINE_MASK);
constexpr uint64_t MILLISECONDS_PER_SECOND = 1000;
// How often a line tries to take its place while other processes take theirs: the writers of a
// whole class take theirs in a few tries; a line that still finds none is left out.
constexpr int TAKE_ATTEMPTS = 64;

SharedBudget* budget = nullptr;

// Maps the budget on descriptor into this process. Returns 0, or -1 with errno set.
int map_budget(int descriptor) {
    void* mapped =
        mmap(nullptr, sizeof(SharedBudget), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED)
        return -1;
    budget = static_cast<SharedBudget*>(mapped);
    return 0;
}

// Returns the milliseconds of the system's monotonic clock, the same in every process; never 0.
uint64_t monotonic_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * MILLISECONDS_PER_SECOND +
           static_cast<uint64_t>(now.tv_nsec) / 1000000 + 1;
}

// Returns the bucket's word seen refilled up to now: a bucket never used is full, and so is one
// refilled up to more than a second ahead (no clock of this machine says so; a session taken over
// wrote it), so that no writer stops the report for longer than it keeps writing.
uint64_t refilled(uint64_t seen, uint64_t now) {
    uint64_t since = seen >> LINE_BITS;
    uint64_t lines = seen & LINE_MASK;
    if (since == 0 || since > now + MILLISECONDS_PER_SECOND || lines > REPORT_LINES_BURST)
        return now << LINE_BITS | REPORT_LINES_BURST;
    uint64_t gained =
        now > since ? (now - since) * REPORT_LINES_PER_SECOND / MILLISECONDS_PER_SECOND : 0;
    if (lines + gained >= REPORT_LINES_BURST)
        return now << LINE_BITS | REPORT_LINES_BURST;
    // The part of a line not yet gained stays for the next refill.
    since += gained * MILLISECONDS_PER_SECOND / REPORT_LINES_PER_SECOND;
    return since << LINE_BITS | (lines + gained);
}

// Returns the lines left out to be told now, at most once a second.
uint64_t omitted_to_tell(uint64_t now) {
    if (budget->omitted.load() == 0)
        return 0;
    uint64_t second = now / MILLISECONDS_PER_SECOND;
    uint64_t told = budget->told_second.load();
    if (told == second || !budget->told_second.compare_exchange_strong(told, second))
        return 0;
    return budget->omitted.exchange(0);
}

// Returns a hash of address that is never 0 (FNV-1a).
uint64_t address_key(const std::string& address) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : address)
        hash = (hash ^ c) * 1099511628211ULL;
    return hash | 1;
}

// Returns the slot of the address whose key is key in window: its own, a free one or one whose
// address has been quiet for a whole window with nothing left to tell (taken over), else the
// shared one.
AddressSlot& slot_of(uint64_t key, uint64_t window) {
    for (size_t probe = 0; probe < ADDRESS_PROBES; ++probe) {
        AddressSlot& slot = budget->addresses[(key + probe) % ADDRESS_SLOTS];
        uint64_t held = slot.key.load();
        if (held == key)
            return slot;
        bool quiet = (slot.window.load() >> LINE_BITS) + 1 < window && slot.omitted.load() == 0;
        if ((held == 0 || quiet) && slot.key.compare_exchange_strong(held, key)) {
            slot.window.store(0);
            return slot;
        }
    }
    return budget->addresses[ADDRESS_SLOTS];
}

} // namespace

bool take_address_line(const std::string& address, uint64_t* omitted) {
    *omitted = 0;
    if (budget == nullptr)
        return true;
    uint64_t window = monotonic_milliseconds() / (ADDRESS_WINDOW_SECONDS * MILLISECONDS_PER_SECOND);
    AddressSlot& slot = slot_of(address_key(address), window);
    uint64_t seen = slot.window.load();
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
        bool same = (seen >> LINE_BITS) == window;
        uint64_t lines = same ? seen & LINE_MASK : 0;
        if (lines >= ADDRESS_LINES_PER_WINDOW)
            break;
        if (slot.window.compare_exchange_weak(seen, window << LINE_BITS | (lines + 1))) {
            if (!same)
                *omitted = slot.omitted.exchange(0);
            return true;
        }
    }
    slot.omitted.fetch_add(1);
    return false;
}

int share_report_budget() {
    int descriptor = memfd_create("ondrevia-informe", MFD_CLOEXEC);
    if (descriptor < 0)
        return -1;
    if (ftruncate(descriptor, sizeof(SharedBudget)) != 0 || map_budget(descriptor) < 0) {
        int saved = errno;
        close(descriptor);
        errno = saved;
        return -1;
    }
    new (budget) SharedBudget();
    return descriptor;
}

int join_report_budget(int descriptor) {
    int mapped = map_budget(descriptor);
    int saved = errno;
    close(descriptor);
    errno = saved;
    return mapped;
}

bool take_report_line(uint64_t* omitted) {
    *omitted = 0;
    if (budget == nullptr)
        return true;
    uint64_t now = monotonic_milliseconds();
    uint64_t seen = budget->bucket.load();
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
        uint64_t full = refilled(seen, now);
        if ((full & LINE_MASK) == 0)
            break;
        if (budget->bucket.compare_exchange_weak(seen, full - 1)) {
            *omitted = omitted_to_tell(now);
            return true;
        }
    }
    budget->omitted.fetch_add(1);
    return false;
}
