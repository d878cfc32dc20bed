/*
 * Opens a TCP stream socket, connects it to an IPv4 address built from the port and the first
 * address of the host entry, and returns the descriptor with Nagle's algorithm turned off.
 */
#include "session/connection.h"

#include "commands/report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

constexpr size_t IPV4_ADDRESS_SIZE = 4;

int connect_to_server(int port, const struct hostent* host_entry) {
    int connection = socket(host_entry->h_addrtype, SOCK_STREAM, 0);
    if (connection < 0) {
        report_failure("Error al crear el socket");
        return -1;
    }

    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    // The cast keeps the low 16 bits: 72536 is 65536 + 7000 and connects to port 7000.
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The copy length is held between 0 and 4: a negative h_length copies nothing, and 16 is cut
    // to the 4 bytes that sin_addr can hold.
    memcpy(&address.sin_addr, host_entry->h_addr_list[0],
           std::min(static_cast<size_t>(std::max(host_entry->h_length, 0)), IPV4_ADDRESS_SIZE));

    if (connect(connection, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == -1) {
        printf("CLIENT intentando conectarse al socket \n");
        report_failure("NO se conecta");
        return -1;
    }
    // Answers are small messages written whole; sending them at once keeps each exchange
    // from waiting on the peer's delayed acknowledgement.
    int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}
