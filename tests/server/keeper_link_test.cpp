// The session's wait for its check over a real channel and connection (socket pairs): the
// keeper's replies are queued on the channel before the wait begins, so that each case ends
// without a thread, and what ends the wait is what the case makes of the student's side.
#include "server/conversation/keeper_link.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the keeper's CHECKED reply of a check that passed.
ChannelMessage passed_reply() {
    return ChannelMessage(static_cast<unsigned char>(Reply::CHECKED))
        .put(static_cast<int64_t>(CheckEnd::PASSED))
        .put(std::string())
        .put(static_cast<int64_t>(10))
        .put(std::string("bien\n"));
}

// Returns the keeper's notice of the first place in the queue.
ChannelMessage queued_reply() {
    return ChannelMessage(static_cast<unsigned char>(Reply::QUEUED))
        .put(static_cast<int64_t>(1))
        .put(static_cast<int64_t>(0));
}

} // namespace

TEST(KeeperLinkTest, TheWaitForACheckEndsAtAHangUpAStopOrAFailedNoticeButNeverForBytes) {
    enum class Student { SENDS_BYTES, HANGS_UP, STOPS, NOTICE_FAILS, KEEPER_GONE };
    struct Case {
        const char* name;
        Student student;
        Reply expected;
        int error;   // errno after FAILED
        int notices; // places told before the wait ended
    };
    const Case cases[] = {
        {"bytes wait for the next answer", Student::SENDS_BYTES, Reply::CHECKED, 0, 1},
        {"a hang-up gives up", Student::HANGS_UP, Reply::FAILED, ECANCELED, 0},
        {"a stop gives up", Student::STOPS, Reply::FAILED, ECANCELED, 0},
        {"a notice that fails gives up", Student::NOTICE_FAILS, Reply::FAILED, ECANCELED, 1},
        // A keeper that has gone takes no request at all.
        {"a keeper that ends is a failure", Student::KEEPER_GONE, Reply::FAILED, EPIPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int channel[2], connection[2], stop[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        int notices = 0;
        auto told = [&](int place, std::chrono::milliseconds) {
            EXPECT_EQ(place, 1);
            ++notices;
            return c.student == Student::NOTICE_FAILS ? -1 : 0;
        };
        // The place, then the verdict: a wait that gives up does so with the verdict there.
        ASSERT_EQ(send_message(channel[1], queued_reply()), 0);
        ASSERT_EQ(send_message(channel[1], passed_reply()), 0);
        const std::string bytes = "sin pregunta";
        if (c.student == Student::SENDS_BYTES) {
            ASSERT_EQ(write(connection[1], bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        }
        if (c.student == Student::HANGS_UP) {
            close(connection[1]);
            connection[1] = -1;
        }
        if (c.student == Student::STOPS) {
            ASSERT_EQ(write(stop[1], "", 1), 1);
        }
        if (c.student == Student::KEEPER_GONE) {
            close(channel[1]);
            channel[1] = -1;
        }
        CheckRun run;
        errno = 0;
        Reply got = keeper_run_check(channel[0], std::chrono::seconds(60),
                                     Peer{connection[0], WaitClock::time_point::max(), stop[0]},
                                     told, &run);
        int error = errno;
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(notices, c.notices);
        if (got == Reply::FAILED)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_EQ(run.output, "bien\n");
        if (c.student == Student::SENDS_BYTES) {
            char read_back[64];
            EXPECT_EQ(recv(connection[0], read_back, sizeof read_back, MSG_DONTWAIT),
                      static_cast<ssize_t>(bytes.size()))
                << "left for the next answer";
        }
        if (c.error == ECANCELED) {
            // The keeper, busy with the check, sees the session leave.
            keeper_leave(channel[0]);
            struct pollfd keeper = {channel[1], 0, 0};
            EXPECT_EQ(poll(&keeper, 1, 0), 1);
            EXPECT_NE(keeper.revents & POLLHUP, 0);
        }
        for (int descriptor :
             {channel[0], channel[1], connection[0], connection[1], stop[0], stop[1]})
            if (descriptor >= 0)
                close(descriptor);
    }
}
