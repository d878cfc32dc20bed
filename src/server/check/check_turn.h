// The keeper's side of a session's check: a turn in the server's one queue, then the run, both
// within the time that the session has left.
#pragma once

#include "server/check/check_queue.h"
#include "server/check/launcher.h"

#include <functional>

// The time a session keeps after its check for its comment and its receipt.
constexpr std::chrono::milliseconds CHECK_TIME_KEPT = std::chrono::seconds(2);
// The least time a check is started with.
constexpr std::chrono::milliseconds CHECK_TIME_LEAST = std::chrono::milliseconds(500);

// Returns the queue of the keeper's checks, made for options the first time.
CheckQueue& keeper_check_queue(const ServerOptions& options);

// Runs options' check for subject over the staged folder staged, in its turn in queue, all
// within left (less the time kept) and while the session at the other end of channel (-1: none)
// is there, telling told of each place in the queue and calling starting when its turn has
// come. Returns how it ended: NOT_RUN, with a text for the student, when no turn came in time.
CheckRun check_in_turn(const ServerOptions& options, CheckQueue& queue, const CheckSubject& subject,
                       int staged, std::chrono::milliseconds left, int channel,
                       const CheckQueue::Told& told, const std::function<void()>& starting);
