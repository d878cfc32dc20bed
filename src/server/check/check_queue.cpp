#include "server/check/check_queue.h"

#include <algorithm>

// The weight of the newest check in the running mean of their times: one part in this many.
constexpr int MEAN_WEIGHT = 4;

bool CheckQueue::enter(Clock::time_point until, const Told& told, const Gone& gone) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    int told_place = 0;
    for (;;) {
        auto place = static_cast<int>(std::find(waiting_.begin(), waiting_.end(), ticket) -
                                      waiting_.begin() + 1);
        if (place == 1 && running_ < most_) {
            waiting_.pop_front();
            ++running_;
            // The next in the queue may have a turn too.
            turn_.notify_all();
            return true;
        }
        if (place != told_place) {
            told_place = place;
            std::chrono::milliseconds wait = expected(place);
            lock.unlock();
            told(place, wait);
            lock.lock();
            continue;
        }
        auto wake = gone ? std::min(until, Clock::now() + GONE_INTERVAL) : until;
        turn_.wait_until(lock, wake);
        if (Clock::now() >= until || (gone && gone())) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            turn_.notify_all();
            return false;
        }
    }
}

void CheckQueue::leave(std::chrono::milliseconds took) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    typical_ = (typical_ * (MEAN_WEIGHT - 1) + took) / MEAN_WEIGHT;
    turn_.notify_all();
}

std::chrono::milliseconds CheckQueue::expected(int place) const {
    // The checks ahead and those running leave in rounds of most at a time; its turn comes
    // after as many rounds as it has checks ahead of it beyond a round.
    int rounds = (place - 1 + running_) / most_;
    return typical_ * rounds;
}
