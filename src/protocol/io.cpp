#include "protocol/io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

ssize_t read_some(int fd, void* buffer, size_t size) {
    ssize_t got;
    do
        got = read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t read_full(int fd, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read_some(fd, bytes + done, size - done);
        if (got <= 0)
            return -1;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Writes with sendmsg and MSG_NOSIGNAL on sockets; falls back to writev on other descriptors.
static ssize_t write_once(int fd, struct iovec* parts, int count, bool* is_socket) {
    if (*is_socket) {
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0 || errno != ENOTSOCK)
            return sent;
        *is_socket = false;
    }
    return writev(fd, parts, count);
}

ssize_t write_vector(int fd, struct iovec* parts, int count) {
    size_t total = 0;
    int first = 0;
    bool is_socket = true;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t sent = write_once(fd, parts + first, std::min(count - first, IOV_MAX), &is_socket);
        if (sent < 0 && errno == EINTR)
            continue;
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

ssize_t write_full(int fd, const void* buffer, size_t size) {
    struct iovec part {
        const_cast<void*>(buffer), size
    };
    return write_vector(fd, &part, 1);
}
