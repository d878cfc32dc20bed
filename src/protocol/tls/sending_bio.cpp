#include "protocol/tls/sending_bio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

// The bytes of records sent at once: small enough that the wait for the last chunk of a transfer
// is short, large enough that one system call carries several records.
constexpr size_t SENDING_CHUNK = 128 * 1024;
// How long a thread that waits for the other looks for the change before it sleeps: longer than
// the encryption or the send of a chunk, so that the two pass chunks without a wake-up.
constexpr auto SPIN_WAIT = std::chrono::microseconds(200);

// What becomes of the chunk that is not being filled.
enum ChunkState { FREE, QUEUED, SENDING };

// The state of one sending BIO. The caller fills chunks[filling]; the other chunk, once queued,
// is sent by the thread, or by the caller when the thread has not taken it up. Both send on the
// BIO's own duplicate of the socket's descriptor, closed only once the thread has ended, so that a
// caller that closes the socket after a failure never has a chunk sent to another file that takes
// its number.
struct SendingState {
    int fd = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<unsigned char[]> chunks[2];
    size_t filled = 0;
    int filling = 0;
    std::atomic<int> other{FREE};
    std::atomic<bool> stopping{false};
    int error = 0;
    bool started = false;
    pthread_t thread{};
};

// Waits until ready() holds: looks for it for SPIN_WAIT, then sleeps until a change under the
// state's lock makes it true. Returns the lock, held.
template <typename Ready>
static std::unique_lock<std::mutex> await(SendingState* state, Ready ready) {
    auto until = std::chrono::steady_clock::now() + SPIN_WAIT;
    while (!ready() && std::chrono::steady_clock::now() < until) {
    }
    std::unique_lock<std::mutex> held(state->lock);
    state->changed.wait(held, ready);
    return held;
}

// Sends size bytes of data on the blocking socket fd, retrying short and interrupted sends; a
// peer that has gone gives EPIPE, not the signal. Returns 0, or the errno of the failed send.
static int send_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return sent < 0 ? errno : EPIPE;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return 0;
}

// Sends the queued chunk, which held (the state's lock) has just marked SENDING, with the lock
// let go meanwhile, then marks it FREE. Returns with the lock held.
static void send_other(SendingState* state, std::unique_lock<std::mutex>& held) {
    const unsigned char* chunk = state->chunks[1 - state->filling].get();
    held.unlock();
    int error = send_all(state->fd, chunk, SENDING_CHUNK);
    held.lock();
    if (state->error == 0)
        state->error = error;
    state->other = FREE;
    state->changed.notify_all();
}

// The sending thread: sends each chunk queued for it until the BIO is freed. Returns nullptr.
static void* send_chunks(void* argument) {
    auto* state = static_cast<SendingState*>(argument);
    for (;;) {
        auto held = await(state, [state] { return state->other == QUEUED || state->stopping; });
        if (state->stopping)
            return nullptr;
        state->other = SENDING;
        send_other(state, held);
    }
}

// Makes the other chunk free: sends it here when it is still queued, or waits for the thread to
// finish sending it. Returns 0, or the errno of a send that failed.
static int settle_other(SendingState* state) {
    {
        std::unique_lock<std::mutex> held(state->lock);
        if (state->other == QUEUED) {
            state->other = SENDING;
            send_other(state, held);
            return state->error;
        }
    }
    auto held = await(state, [state] { return state->other == FREE; });
    return state->error;
}

// Starts the sending thread with every signal blocked, so that signals stay the caller's.
// Returns true when it runs.
static bool start_thread(SendingState* state) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    state->started = pthread_create(&state->thread, nullptr, send_chunks, state) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return state->started;
}

// Sends the chunk being filled once the other is free: queued for the thread when it is whole
// and the thread can be had, sent here otherwise. Returns 0, or the errno of a failed send.
static int hand_over(SendingState* state, bool whole) {
    if (int error = settle_other(state); error != 0)
        return error;
    if (!whole || !(state->started || start_thread(state))) {
        int error = send_all(state->fd, state->chunks[state->filling].get(), state->filled);
        state->filled = 0;
        return error;
    }
    std::lock_guard<std::mutex> held(state->lock);
    state->filling = 1 - state->filling;
    state->filled = 0;
    state->other = QUEUED;
    state->changed.notify_all();
    return 0;
}

// Returns the state of bio.
static SendingState* state_of(BIO* bio) {
    return static_cast<SendingState*>(BIO_get_data(bio));
}

// Takes size bytes of data into the chunks. Returns size, or -1 with errno set.
static int write_records(BIO* bio, const char* data, int size) {
    SendingState* state = state_of(bio);
    BIO_clear_retry_flags(bio);
    for (int done = 0; done < size;) {
        if (state->filled == SENDING_CHUNK) {
            if (int error = hand_over(state, true); error != 0) {
                errno = error;
                return -1;
            }
        }
        size_t step = std::min(static_cast<size_t>(size - done), SENDING_CHUNK - state->filled);
        memcpy(state->chunks[state->filling].get() + state->filled, data + done, step);
        state->filled += step;
        done += static_cast<int>(step);
    }
    return size;
}

// Answers OpenSSL's controls: a flush sends everything; no other is this BIO's. Returns 1 for a
// flush that succeeded, 0 otherwise (errno set when a flush failed).
static long control(BIO* bio, int command, long, void*) {
    if (command != BIO_CTRL_FLUSH)
        return 0;
    if (int error = hand_over(state_of(bio), false); error != 0) {
        errno = error;
        return 0;
    }
    return 1;
}

// Stops the sending thread once it has sent the chunk it is sending, drops a chunk still queued
// (a flush would have sent it), closes the BIO's descriptor and frees the state. Returns 1.
static int destroy(BIO* bio) {
    SendingState* state = state_of(bio);
    if (state == nullptr)
        return 1;
    if (state->started) {
        {
            std::lock_guard<std::mutex> held(state->lock);
            state->stopping = true;
            state->changed.notify_all();
        }
        pthread_join(state->thread, nullptr);
    }
    close(state->fd);
    delete state;
    BIO_set_data(bio, nullptr);
    return 1;
}

// Returns the method of the sending BIOs, made once, or nullptr.
static const BIO_METHOD* sending_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sending");
        if (made != nullptr &&
            (BIO_meth_set_write(made, write_records) != 1 ||
             BIO_meth_set_ctrl(made, control) != 1 || BIO_meth_set_destroy(made, destroy) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

BIO* new_sending_bio(int fd) {
    const BIO_METHOD* method = sending_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    int own = bio != nullptr ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
        BIO_free(bio);
        return nullptr;
    }
    auto* state = new SendingState;
    state->fd = own;
    state->chunks[0].reset(new unsigned char[SENDING_CHUNK]);
    state->chunks[1].reset(new unsigned char[SENDING_CHUNK]);
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return bio;
}
