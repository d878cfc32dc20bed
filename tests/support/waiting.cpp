/*
 * Tests the condition repeatedly until it holds or the deadline passes, and at least once even
 * when timeout_ms is zero.
 */
#include "support/waiting.h"

#include <chrono>
#include <thread>

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
