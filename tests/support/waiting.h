// A bounded wait for something that another process or thread makes true.
#pragma once

#include <functional>

// Waits until done() holds, looking every 10 ms, for at most timeout_ms (a generous time by
// default). Returns whether it came to hold.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000);
