/*
 * Sets up the loopback TCP socket and takes client connections from it. The descriptor from
 * open_listener is what accept_session expects, and the two share no other state.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int LISTEN_BACKLOG = 8;

int open_listener(int port, int* bound_port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        perror("No se puede crear el socket");
        return -1;
    }
    // A restarted server takes its port back at once, while old sessions linger in TIME_WAIT.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With port 0 bind lets the kernel choose, so getsockname overwrites address with the real
    // port before it is read below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, LISTEN_BACKLOG) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fprintf(stderr, "No se puede escuchar en 127.0.0.1:%d: ", port);
        perror("");
        close(listener);
        return -1;
    }
    *bound_port = ntohs(address.sin_port);
    return listener;
}

int accept_session(int listener) {
    int connection;
    // A signal (EINTR) or a client that left while queued (ECONNABORTED) says nothing bad about
    // the listener, so the wait starts again.
    do
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (connection < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (connection < 0)
        return -1;
    struct timeval limit {
        SESSION_TIMEOUT_SECONDS, 0
    };
    // The limit covers each blocking call, not the whole session: progress starts a new 300
    // seconds.
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    // Small writes leave at once instead of waiting for earlier data to be acknowledged.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}
