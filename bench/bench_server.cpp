#include "bench_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int parse_count(const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long value = strtol(text, &end, 10);
    // "12x" stops at the x and "" consumes nothing, so both give -1.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > INT_MAX)
        return -1;
    return static_cast<int>(value);
}

// Returns the loopback address with the given port (0: any that the system picks).
static struct sockaddr_in loopback_address(int port) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Opens a listening socket on a free loopback port and stores the port.
// Returns the socket, or -1 (after perror).
static int listen_loopback(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        perror("socket");
        return -1;
    }
    struct sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    // The order matters: bind makes the system pick the port, and getsockname then overwrites
    // address with it.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        perror("bind/listen");
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

int run_server(int count, ConnectionServer serve, void* context) {
    int port = 0;
    int listener = listen_loopback(&port);
    if (listener < 0)
        return 1;
    printf("%d\n", port);
    // Piped output is buffered: unflushed, the port would stay here while accept waits for a
    // client that needs it.
    fflush(stdout);
    int status = 0;
    for (int served = 0; served < count && status == 0; ++served) {
        int connection;
        // A signal that interrupts accept is no failure, so the wait starts again.
        do
            connection = accept(listener, nullptr, nullptr);
        while (connection < 0 && errno == EINTR);
        if (connection < 0) {
            perror("accept");
            status = 1;
        } else if (serve(connection, context) < 0) {
            status = 1;
        }
        fflush(stdout);
    }
    close(listener);
    return status;
}

int connect_loopback(int port, const char* source) {
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) {
        perror("socket");
        return -1;
    }
    struct sockaddr_in from = loopback_address(0);
    if (source != nullptr &&
        (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
         bind(connection, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
        perror("bind");
        close(connection);
        return -1;
    }
    struct sockaddr_in address = loopback_address(port);
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        close(connection);
        return -1;
    }
    int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}
