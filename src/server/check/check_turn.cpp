/*
 * Runs a session's check within the time the session has left: it waits for a turn in the shared
 * queue, cuts the wall limit to what remains, runs the sandbox and returns the turn.
 */
#include "server/check/check_turn.h"

#include <algorithm>
#include <poll.h>

CheckQueue& keeper_check_queue(const ServerOptions& options) {
    static CheckQueue queue(options.checks_at_once, options.check_limits.wall);
    return queue;
}

// Returns true when the other end of channel has closed (-1: never).
static bool closed(int channel) {
    // poll reports POLLHUP and POLLERR unasked and skips a negative descriptor, so -1 gives 0.
    struct pollfd entry = {channel, 0, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

CheckRun check_in_turn(const ServerOptions& options, CheckQueue& queue, const CheckSubject& subject,
                       int staged, std::chrono::milliseconds left, int channel,
                       const CheckQueue::Told& told, const std::function<void()>& starting) {
    // With 10 s left, the run is due to end at 8 s and waiting stops at 7.5 s.
    auto end = CheckQueue::Clock::now() + left - CHECK_TIME_KEPT;
    CheckRun run;
    if (!queue.enter(end - CHECK_TIME_LEAST, told, [channel] { return closed(channel); })) {
        run.output = "La comprobacion no ha podido empezar a tiempo: el servidor tiene " +
                     std::to_string(options.checks_at_once) +
                     " comprobaciones en curso y su sesion no tiene tiempo para esperar mas.\n";
        return run;
    }
    CheckLimits limits = options.check_limits;
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - CheckQueue::Clock::now());
    // Measured after the wait; the floor matters when the turn comes right at the deadline.
    limits.wall = std::max(CHECK_TIME_LEAST, std::min(limits.wall, remaining));
    starting();
    run = run_check(options.check, limits, server_check_groups(), subject, staged, channel);
    // Pairs with the successful enter; the early return took no turn.
    queue.leave(run.took);
    return run;
}
