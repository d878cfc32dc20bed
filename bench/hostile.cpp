// bench_hostile PORT CONNECTIONS THREADS: hostile clients for the measure of the server's report.
// THREADS threads open CONNECTIONS connections in all, one after another each; every connection
// answers the identifier with HOSTILE_IDENTIFIER_SIZE bytes that no identifier holds (control
// characters, bytes of invalid UTF-8, percent signs), reads until the server closes it and
// closes. Prints "connections=N refused=R": R of them ended without the server asking for a
// password, as a refused identifier or a busy server ends.
#include "bench_server.h"
#include "protocol/framing.h"
#include "protocol/message.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// What each connection sends as its identifier: more than any line the server takes.
constexpr size_t HOSTILE_IDENTIFIER_SIZE = 4000;
// The longest a connection waits for the server's next bytes.
constexpr int READ_LIMIT_SECONDS = 30;

// Returns the identifier that every hostile connection sends.
static std::string hostile_identifier() {
    std::string identifier;
    const std::string pieces[] = {"\x1b[2J", "%n%s", "\xc3\x28", "\x9b", "\x7f"};
    for (size_t i = 0; identifier.size() < HOSTILE_IDENTIFIER_SIZE; ++i)
        identifier += pieces[i % 5];
    identifier.resize(HOSTILE_IDENTIFIER_SIZE);
    return identifier;
}

// Runs one hostile connection to port. Returns 1 when the server ended it without asking for a
// password, 0 otherwise (or when no connection could be made).
static int hostile_connection(int port, const std::string& identifier) {
    int connection = connect_loopback(port);
    if (connection < 0)
        return 0;
    struct timeval limit {
        READ_LIMIT_SECONDS, 0
    };
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    MessageHeader header = make_header(OP_IDENTIFIER, static_cast<int32_t>(identifier.size()));
    send_message(connection, header, identifier.data(), identifier.size());
    shutdown(connection, SHUT_WR);
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = read(connection, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(got));
    close(connection);
    return got == 0 && received.find("assword") == std::string::npos ? 1 : 0;
}

int main(int argc, char** argv) {
    int port = argc == 4 ? parse_count(argv[1]) : -1;
    int connections = argc == 4 ? parse_count(argv[2]) : -1;
    int threads = argc == 4 ? parse_count(argv[3]) : -1;
    if (port < 0 || connections < 0 || threads < 0) {
        fprintf(stderr, "usage: bench_hostile PORT CONNECTIONS THREADS\n");
        return 2;
    }
    const std::string identifier = hostile_identifier();
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            while (next.fetch_add(1) < connections)
                refused += hostile_connection(port, identifier);
        });
    for (std::thread& thread : running)
        thread.join();
    printf("connections=%d refused=%d\n", connections, refused.load());
    return 0;
}
