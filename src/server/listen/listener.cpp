#include "server/listen/listener.h"

#include "server/report.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int open_listener(const ServerOptions& options, int* bound_port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        report_server("no se puede crear el socket: %s", strerror(errno));
        return -1;
    }
    // A restarted server takes its port back at once, while old sessions linger in TIME_WAIT.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = options.address;
    socklen_t size = sizeof address;
    // A whole class may connect in the same second: the queue is as long as the system allows.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        report_server("No se puede escuchar en %s:%d: %s", options.address_text, options.port,
                      strerror(errno));
        close(listener);
        return -1;
    }
    *bound_port = ntohs(address.sin_port);
    return listener;
}

Accepted classify_accept_error(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return Accepted::NONE;
    // Interrupted, or an error of the connection being accepted that the platform passes on:
    // the network errors of TCP/IP that accept(2) names, the firewall's refusal and those that
    // it says various Linux kernels give as well.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
#ifdef ENOSR
    case ENOSR:
#endif
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ETIMEDOUT:
        return Accepted::RETRY;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Accepted::PAUSE;
    default:
        return Accepted::BROKEN;
    }
}

Accepted accept_connection(int listener, int* connection, std::string* peer, std::string* error) {
    struct sockaddr_storage address {};
    socklen_t size = sizeof address;
    *connection = accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (*connection < 0) {
        int failure = errno;
        *error = strerror(failure);
        return classify_accept_error(failure);
    }
    *peer = address_name(address);
    int on = 1;
    setsockopt(*connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Accepted::CONNECTION;
}
