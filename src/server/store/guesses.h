// The keeper's bound on password guessing: failed checks are counted per identifier and per
// client address, and survive a restart in carpeta/.claves/.intentos (written whole, by one
// rename). At most one check of an identifier runs at a time; after FREE_IDENTIFIER_FAILURES
// failures in a row, each further failure of that identifier holds its turn for a pause that
// doubles from --pausa up to --pausa-maxima; the next turn goes to the address with the fewest
// failures, the latest come of them, so that a student signs in during an attack within one
// pause. An address with FREE_ADDRESS_FAILURES failures across identifiers has its checks
// spaced likewise, up to --pausa-direccion apart. A success clears the identifier's count; a
// count with no failure for a day is forgotten. Keepers that share the accounts (--cuentas)
// count into one file, read and written again at each result under the accounts' lock; the
// turns and pauses are each keeper's own.
#pragma once

#include "server/options.h"
#include "server/store/disk.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

// The failures in a row an identifier has before its checks are held, and an address before
// its checks are spaced.
constexpr int FREE_IDENTIFIER_FAILURES = 5;
constexpr int FREE_ADDRESS_FAILURES = 20;
// The most counts kept, identifiers and addresses together: the oldest go first.
constexpr size_t GUESS_COUNTS_MAX = 4096;

class Guesses {
  public:
    using Clock = std::chrono::steady_clock;

    // Keeps the counts on disk under root from now on, after reading those stored there. Returns
    // 0, or -1 with errno set when a stored file cannot be read (the counts then start empty).
    int keep_on(Disk& disk, const std::string& root);

    // Waits for identifier's turn to be checked from address, within the pauses, while alive()
    // holds. Returns true when the turn was taken (end_check must follow), false when alive()
    // stopped holding first.
    bool begin_check(const std::string& identifier, const std::string& address,
                     const GuessPauses& pauses, const std::function<bool()>& alive);
    // Counts the check's result, then, after a failure beyond the free ones, holds the turn for
    // its pause (while alive() holds) before giving it up. Returns the identifier's failures in
    // a row and sets address_failures to the address's.
    int end_check(const std::string& identifier, const std::string& address, bool matched,
                  const GuessPauses& pauses, const std::function<bool()>& alive,
                  int* address_failures);

    // Returns the failures in a row counted for identifier, and for address.
    int identifier_failures(const std::string& identifier) const;
    int address_failures(const std::string& address) const;

  private:
    struct Count {
        int failures = 0;
        time_t last = 0; // the last failure
    };
    // Drops the counts with no failure for a day before now, then the oldest beyond the most.
    void forget(time_t now);
    // Reads the counts stored on the disk in place of those in memory. Returns 0, or -1 with
    // errno set (those in memory are then kept).
    int read_counts();
    // Writes the counts whole to the disk, under the accounts' lock.
    void store();
    // Waits until when, in slices, while alive() holds. Returns whether it still holds.
    static bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           Clock::time_point when, const std::function<bool()>& alive);

    mutable std::mutex mutex_;
    std::condition_variable turn_freed_;
    std::map<std::string, Count> identifiers_;
    std::map<std::string, Count> addresses_;
    std::map<std::string, Clock::time_point> address_next_; // an address's next check, at the
                                                            // soonest
    std::set<std::string> checking_;                        // identifiers with a turn taken
    // Whoever waits for an identifier's turn: its address's failures when it began waiting.
    std::multimap<std::string, int> waiting_;
    Disk* disk_ = nullptr;
    std::string root_;
};

// Returns the pause after a count of failures beyond free, doubling from first up to most; zero
// within the free ones.
std::chrono::milliseconds guess_pause(int failures, int free, std::chrono::milliseconds first,
                                      std::chrono::milliseconds most);

// Returns the keeper's own counts, for every session of the process.
Guesses& keeper_guesses();
