// A peer's cancelling descriptor: once readable, it ends a wait (begun or to come) with
// ECANCELED; transfers that need no wait go on; without one, the waits are as before.
#include "protocol/io.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A wait that the cancel fails to end gives up after this, rather than hang the tests.
constexpr auto WAIT_BOUND = std::chrono::seconds(30);

// A connected pair of non-blocking stream sockets and a cancelling pipe.
struct CancelSetup {
    int ends[2] = {-1, -1};
    int cancel[2] = {-1, -1};
    WaitClock::time_point deadline = WaitClock::now() + WAIT_BOUND;

    CancelSetup() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        EXPECT_EQ(pipe2(cancel, O_CLOEXEC | O_NONBLOCK), 0);
    }
    ~CancelSetup() {
        for (int fd : {ends[0], ends[1], cancel[0], cancel[1]})
            close(fd);
    }
    // Returns the peer of the socket end, cancelled by the pipe.
    Peer peer(int end) const { return {ends[end], deadline, cancel[0]}; }
    void cancel_now() const { EXPECT_EQ(write(cancel[1], "x", 1), 1); }
};

// Fills the socket's send buffer, so that the next send must wait.
void fill_send_buffer(int socket) {
    std::string chunk(65536, 'f');
    while (send(socket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// The system call of poll where the platform has one of its own (else glibc's poll is ppoll).
#ifdef SYS_poll
constexpr long POLL_CALL = SYS_poll;
#else
constexpr long POLL_CALL = SYS_ppoll;
#endif

// Waits (within 30 s) until the thread thread is blocked in poll. Returns false when it never
// was.
bool in_poll(pid_t thread) {
    std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number && (number == SYS_ppoll || number == POLL_CALL))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

TEST(WaitCancelTest, AReadyCancelEndsTheNextWaitAtOnceAndEveryOneAfter) {
    CancelSetup setup;
    setup.cancel_now();
    char byte = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        EXPECT_EQ(read_some(setup.peer(0), &byte, 1), -1);
        EXPECT_EQ(errno, ECANCELED);
    }
    fill_send_buffer(setup.ends[0]);
    EXPECT_EQ(send_full(setup.peer(0), "abc", 3), -1);
    EXPECT_EQ(errno, ECANCELED) << "a send that must wait is cancelled too";
}

TEST(WaitCancelTest, ACancelEndsAWaitAlreadyBegunLongBeforeItsDeadline) {
    CancelSetup setup;
    pid_t waiter = gettid();
    bool seen_waiting = false;
    std::thread canceller([&] {
        seen_waiting = in_poll(waiter);
        setup.cancel_now();
    });
    char byte = 0;
    EXPECT_EQ(read_some(setup.peer(0), &byte, 1), -1);
    EXPECT_EQ(errno, ECANCELED);
    canceller.join();
    EXPECT_TRUE(seen_waiting) << "the cancel came while the read waited";
}

TEST(WaitCancelTest, WhatNeedsNoWaitIsTransferredDespiteTheCancel) {
    CancelSetup setup;
    setup.cancel_now();
    ASSERT_EQ(send_full(setup.peer(1), "hola", 4), 4);
    char got[4];
    EXPECT_EQ(read_full(setup.peer(0), got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "hola");
    close(setup.ends[1]);
    setup.ends[1] = -1;
    EXPECT_EQ(read_some(setup.peer(0), got, 1), 0) << "the end of the stream is no wait";
}

TEST(WaitCancelTest, ADeadlineAlreadyPastStillTimesOut) {
    CancelSetup setup;
    setup.cancel_now();
    setup.deadline = WaitClock::now() - std::chrono::seconds(1);
    char byte = 0;
    EXPECT_EQ(read_some(setup.peer(0), &byte, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(WaitCancelTest, WithoutACancellingDescriptorTheWaitGoesOnToItsData) {
    CancelSetup setup;
    setup.cancel_now();
    Peer uncancelled = setup.peer(0);
    uncancelled.cancel = -1;
    pid_t reader = gettid();
    bool seen_waiting = false;
    std::thread writer([&] {
        seen_waiting = in_poll(reader);
        EXPECT_EQ(send_full(setup.peer(1), "z", 1), 1);
    });
    char byte = 0;
    EXPECT_EQ(read_some(uncancelled, &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    writer.join();
    EXPECT_TRUE(seen_waiting) << "the read waited, beside a readable pipe that it does not watch";
}

TEST(WaitCancelTest, TheDescriptorsOwnFormWaitsWithoutBoundOrCancel) {
    CancelSetup setup;
    setup.cancel_now();
    setup.deadline = WaitClock::now() - std::chrono::seconds(1);
    pid_t reader = gettid();
    bool seen_waiting = false;
    std::thread writer([&] {
        seen_waiting = in_poll(reader);
        EXPECT_EQ(send_full(setup.ends[1], "y", 1), 1);
    });
    char byte = 0;
    EXPECT_EQ(read_some(setup.ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    writer.join();
    EXPECT_TRUE(seen_waiting) << "the read waited, with no deadline and no cancel of the peer's";
}

TEST(WaitCancelTest, TheCancelIsItsPeersOnly) {
    CancelSetup setup;
    setup.cancel_now();
    // Another thread's peer watches no cancelling descriptor of this one's.
    std::thread other([&] {
        char byte = 0;
        EXPECT_EQ(read_some(Peer{setup.ends[1], WaitClock::now() + WAIT_BOUND}, &byte, 1), 1);
        EXPECT_EQ(byte, 'w');
    });
    EXPECT_EQ(send_full(setup.peer(0), "w", 1), 1);
    other.join();
}
