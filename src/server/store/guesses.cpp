#include "server/store/guesses.h"

#include "server/store/layout.h"
#include "server/store/passwords.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

// The file of the counts, in the password folder, under a name no identifier can take.
constexpr const char* COUNTS_FILE = ".intentos";
// The longest line of the counts file: a kind, an address or identifier, two numbers.
constexpr size_t COUNT_LINE_MAX = 96;
// How long a count lasts with no failure.
constexpr time_t FORGET_AFTER = 24 * 3600;
// How often a wait looks again whether its session is still there.
constexpr std::chrono::milliseconds WAIT_SLICE{250};

std::chrono::milliseconds guess_pause(int failures, int free, std::chrono::milliseconds first,
                                      std::chrono::milliseconds most) {
    if (failures < free)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds pause = first;
    for (int beyond = failures - free; beyond > 0 && pause < most; --beyond)
        pause *= 2;
    return std::min(pause, most);
}

int Guesses::keep_on(Disk& disk, const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    disk_ = &disk;
    root_ = root;
    int read = read_counts();
    forget(time(nullptr));
    return read;
}

int Guesses::read_counts() {
    std::string path = hash_folder(root_) + "/" + COUNTS_FILE;
    std::string content;
    int found = read_file_if_any(*disk_, path, GUESS_COUNTS_MAX * COUNT_LINE_MAX, &content);
    if (found <= 0)
        return found;
    identifiers_.clear();
    addresses_.clear();
    // Lines that are not a count's are skipped: the file is the keepers' own, but it trusts
    // nothing it reads.
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        char kind = 0, name[COUNT_LINE_MAX] = {};
        int failures = 0;
        long long last = 0;
        if (line.size() >= COUNT_LINE_MAX ||
            sscanf(line.c_str(), "%c %95s %d %lld", &kind, name, &failures, &last) != 4 ||
            failures <= 0 || (kind != 'i' && kind != 'a'))
            continue;
        (kind == 'i' ? identifiers_ : addresses_)[name] =
            Count{failures, static_cast<time_t>(last)};
    }
    return 0;
}

bool Guesses::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         Clock::time_point when, const std::function<bool()>& alive) {
    for (Clock::time_point now = Clock::now(); now < when; now = Clock::now()) {
        if (!alive())
            return false;
        wake.wait_until(lock, std::min(when, now + WAIT_SLICE));
    }
    return alive();
}

bool Guesses::begin_check(const std::string& identifier, const std::string& address,
                          const GuessPauses& pauses, const std::function<bool()>& alive) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto counted = addresses_.find(address);
    int address_count = counted == addresses_.end() ? 0 : counted->second.failures;
    if (address_count >= FREE_ADDRESS_FAILURES) {
        Clock::time_point& next = address_next_[address];
        Clock::time_point start = std::max(Clock::now(), next);
        next = start +
               guess_pause(address_count, FREE_ADDRESS_FAILURES, pauses.first, pauses.address_most);
        if (!wait_until(lock, turn_freed_, start, alive))
            return false;
    }
    // The turn goes to the waiter whose address has the fewest failures, the latest come of them:
    // guessers that wait in a row for their turns never keep a student who just came behind.
    auto mine = waiting_.emplace(identifier, address_count);
    auto first_in_line = [&] {
        auto range = waiting_.equal_range(identifier);
        auto best = range.first;
        for (auto entry = range.first; entry != range.second; ++entry)
            if (entry->second <= best->second)
                best = entry;
        return best == mine;
    };
    while (checking_.count(identifier) != 0 || !first_in_line()) {
        if (!alive()) {
            waiting_.erase(mine);
            turn_freed_.notify_all();
            return false;
        }
        turn_freed_.wait_for(lock, WAIT_SLICE);
    }
    waiting_.erase(mine);
    checking_.insert(identifier);
    return true;
}

int Guesses::end_check(const std::string& identifier, const std::string& address, bool matched,
                       const GuessPauses& pauses, const std::function<bool()>& alive,
                       int* address_failures) {
    // Read again and changed under the accounts' lock: keepers that share the accounts count
    // into one file. Taken before the counts' own lock, which every other sign-in needs: the
    // accounts' lock may be held a while by another process (codes being issued).
    int accounts = disk_ != nullptr ? lock_accounts(*disk_, root_) : -1;
    std::unique_lock<std::mutex> lock(mutex_);
    time_t now = time(nullptr);
    int failures = 0;
    if (accounts >= 0)
        read_counts();
    bool changed = true;
    if (matched) {
        changed = identifiers_.erase(identifier) > 0;
    } else {
        Count& count = identifiers_[identifier];
        failures = ++count.failures;
        count.last = now;
        Count& from = addresses_[address];
        ++from.failures;
        from.last = now;
        forget(now);
    }
    if (accounts >= 0) {
        if (changed)
            store();
        disk_->close(accounts);
    }
    auto counted = addresses_.find(address);
    *address_failures = counted == addresses_.end() ? 0 : counted->second.failures;
    auto pause =
        guess_pause(failures, FREE_IDENTIFIER_FAILURES, pauses.first, pauses.identifier_most);
    if (!matched && pause.count() > 0)
        wait_until(lock, turn_freed_, Clock::now() + pause, alive);
    checking_.erase(identifier);
    turn_freed_.notify_all();
    return failures;
}

int Guesses::identifier_failures(const std::string& identifier) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto counted = identifiers_.find(identifier);
    return counted == identifiers_.end() ? 0 : counted->second.failures;
}

int Guesses::address_failures(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto counted = addresses_.find(address);
    return counted == addresses_.end() ? 0 : counted->second.failures;
}

void Guesses::forget(time_t now) {
    for (auto* counts : {&identifiers_, &addresses_})
        std::erase_if(*counts,
                      [now](const auto& entry) { return entry.second.last < now - FORGET_AFTER; });
    Clock::time_point soon = Clock::now();
    std::erase_if(address_next_, [soon](const auto& entry) { return entry.second < soon; });
    while (identifiers_.size() + addresses_.size() > GUESS_COUNTS_MAX) {
        auto oldest = [](const auto& a, const auto& b) { return a.second.last < b.second.last; };
        auto identifier = std::min_element(identifiers_.begin(), identifiers_.end(), oldest);
        auto address = std::min_element(addresses_.begin(), addresses_.end(), oldest);
        if (address == addresses_.end() ||
            (identifier != identifiers_.end() && identifier->second.last <= address->second.last))
            identifiers_.erase(identifier);
        else
            addresses_.erase(address);
    }
}

void Guesses::store() {
    std::string content;
    for (const auto& [name, count] : identifiers_)
        content += "i " + name + " " + std::to_string(count.failures) + " " +
                   std::to_string(static_cast<long long>(count.last)) + "\n";
    for (const auto& [name, count] : addresses_)
        content += "a " + name + " " + std::to_string(count.failures) + " " +
                   std::to_string(static_cast<long long>(count.last)) + "\n";
    // Whole or not at all. A count that fails to be stored is still kept in memory.
    replace_password_file(*disk_, root_, COUNTS_FILE, content);
}

Guesses& keeper_guesses() {
    static Guesses guesses;
    return guesses;
}
