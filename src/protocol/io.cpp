#include "protocol/io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The connections that have a layer, by descriptor: a session or a client has one connection, on
// a low one; the load benchmark's simulated students have one a thread, up to a few above their
// concurrency.
constexpr int LAYERED_DESCRIPTORS = 1024;
static std::atomic<ConnectionLayer*> layers[LAYERED_DESCRIPTORS];

// How many bytes an encrypted send gathers from its buffers into one record.
constexpr size_t LAYER_SEND_BATCH = 16 * 1024;

int attach_layer(int connection, ConnectionLayer* layer) {
    if (connection < 0 || connection >= LAYERED_DESCRIPTORS) {
        errno = EBADF;
        return -1;
    }
    layers[connection].store(layer);
    return 0;
}

// Returns the layer of the socket connection, or nullptr when its bytes are plain.
static ConnectionLayer* layer_of(int connection) {
    return connection >= 0 && connection < LAYERED_DESCRIPTORS ? layers[connection].load()
                                                               : nullptr;
}

int wait_for(const Peer& peer, short events) {
    for (;;) {
        int timeout_ms = -1;
        if (peer.deadline != WaitClock::time_point::max()) {
            auto left = peer.deadline - WaitClock::now();
            if (left <= WaitClock::duration::zero()) {
                errno = ETIMEDOUT;
                return -1;
            }
            // Rounded up, so that the wait never ends just before the deadline and spins.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
        }
        // Without a cancelling descriptor, the one entry of fd alone.
        struct pollfd entries[2] = {{peer.fd, events, 0}, {peer.cancel, POLLIN, 0}};
        int ready = poll(entries, peer.cancel >= 0 ? 2 : 1, timeout_ms);
        if (ready > 0 && peer.cancel >= 0 && entries[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

// Returns true when the failed call left errno saying that the descriptor is not ready.
static bool not_ready() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

ssize_t read_some(const Peer& peer, void* buffer, size_t size) {
    if (ConnectionLayer* layer = layer_of(peer.fd))
        for (;;) {
            short event = POLLIN;
            ssize_t got = layer->receive(buffer, size, &event);
            if (got >= 0 || !not_ready())
                return got;
            if (wait_for(peer, event) < 0)
                return -1;
        }
    for (;;) {
        ssize_t got = read(peer.fd, buffer, size);
        if (got >= 0 || (errno != EINTR && !not_ready()))
            return got;
        if (not_ready() && wait_for(peer, POLLIN) < 0)
            return -1;
    }
}

ssize_t read_some(int fd, void* buffer, size_t size) {
    return read_some(Peer{fd}, buffer, size);
}

ssize_t receive_ready(int connection, void* buffer, size_t size) {
    if (ConnectionLayer* layer = layer_of(connection)) {
        short event = POLLIN;
        return layer->receive(buffer, size, &event);
    }
    ssize_t got;
    do
        got = recv(connection, buffer, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t read_full(const Peer& peer, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read_some(peer, bytes + done, size - done);
        if (got <= 0)
            return -1;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_full(int fd, void* buffer, size_t size) {
    return read_full(Peer{fd}, buffer, size);
}

// Makes one gather send on a socket; a peer that has gone fails it with EPIPE, not the signal.
// Returns the count sent, or -1.
static ssize_t send_once(int connection, const struct iovec* parts, int count) {
    struct msghdr message {};
    message.msg_iov = const_cast<struct iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(connection, &message, MSG_NOSIGNAL);
}

// Hands every byte of the count buffers to transfer (one gather call at a time) until all have
// left, retrying interrupted calls and waiting, within the peer's deadline, while its descriptor
// is not ready. Returns the number of bytes transferred, or -1 on failure.
static ssize_t transfer_all(const Peer& peer, struct iovec* parts, int count,
                            ssize_t (*transfer)(int, const struct iovec*, int)) {
    size_t total = 0;
    int first = 0;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t sent = transfer(peer.fd, parts + first, std::min(count - first, IOV_MAX));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && not_ready()) {
            if (wait_for(peer, POLLOUT) < 0)
                return -1;
            continue;
        }
        if (sent <= 0)
            return -1;
        total += static_cast<size_t>(sent);
        for (auto rest = static_cast<size_t>(sent); rest > 0;) {
            size_t step = std::min(rest, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            rest -= step;
            if (parts[first].iov_len == 0)
                ++first;
        }
    }
    return static_cast<ssize_t>(total);
}

// Sends size bytes of buffer through layer, waiting within the peer's deadline while it is not
// ready. Returns 0, or -1 on failure.
static int layer_send_all(const Peer& peer, ConnectionLayer* layer, const char* buffer,
                          size_t size) {
    while (size > 0) {
        short event = POLLOUT;
        ssize_t sent = layer->send(buffer, size, &event);
        if (sent < 0 && not_ready()) {
            if (wait_for(peer, event) < 0)
                return -1;
            continue;
        }
        if (sent <= 0)
            return -1;
        buffer += sent;
        size -= static_cast<size_t>(sent);
    }
    return 0;
}

// Sends the count buffers through layer, gathered into batches of LAYER_SEND_BATCH bytes so
// that a header and its payload travel in one record, then flushes the layer unless more is to
// follow; parts is used up. Returns the number of bytes sent or taken, or -1 on failure.
static ssize_t layer_send_vector(const Peer& peer, ConnectionLayer* layer, struct iovec* parts,
                                 int count, bool more) {
    char batch[LAYER_SEND_BATCH];
    size_t total = 0;
    int first = 0;
    while (first < count) {
        size_t held = 0;
        for (; first < count && held < sizeof batch; ++first) {
            size_t step = std::min(parts[first].iov_len, sizeof batch - held);
            memcpy(batch + held, parts[first].iov_base, step);
            held += step;
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            if (parts[first].iov_len > 0)
                break;
        }
        if (held > 0 && layer_send_all(peer, layer, batch, held) < 0)
            return -1;
        total += held;
    }
    if (more)
        return static_cast<ssize_t>(total);
    for (;;) {
        short event = POLLOUT;
        if (layer->flush(&event) == 0)
            return static_cast<ssize_t>(total);
        if (!not_ready() || wait_for(peer, event) < 0)
            return -1;
    }
}

size_t send_batch_limit(int connection, size_t limit) {
    return layer_of(connection) != nullptr ? std::min(limit, LAYER_CONTENT_BATCH) : limit;
}

// Sends the count buffers on peer's connection: through its layer, flushed unless more is to
// follow, or as they are. Returns the number of bytes sent or taken, or -1 on failure.
static ssize_t send_parts(const Peer& peer, struct iovec* parts, int count, bool more) {
    if (ConnectionLayer* layer = layer_of(peer.fd))
        return layer_send_vector(peer, layer, parts, count, more);
    return transfer_all(peer, parts, count, send_once);
}

ssize_t send_vector(const Peer& peer, struct iovec* parts, int count) {
    return send_parts(peer, parts, count, false);
}

ssize_t send_vector(int connection, struct iovec* parts, int count) {
    return send_vector(Peer{connection}, parts, count);
}

ssize_t send_vector_more(int connection, struct iovec* parts, int count) {
    return send_parts(Peer{connection}, parts, count, true);
}

ssize_t send_full(const Peer& peer, const void* buffer, size_t size) {
    struct iovec part {
        const_cast<void*>(buffer), size
    };
    return send_vector(peer, &part, 1);
}

ssize_t send_full(int connection, const void* buffer, size_t size) {
    return send_full(Peer{connection}, buffer, size);
}

ssize_t write_vector(int fd, struct iovec* parts, int count) {
    return transfer_all(Peer{fd}, parts, count, writev);
}

ssize_t write_full(int fd, const void* buffer, size_t size) {
    struct iovec part {
        const_cast<void*>(buffer), size
    };
    return write_vector(fd, &part, 1);
}
