// bench_discard_sink CONNECTIONS: on each connection reads everything up to the end of the
// stream into the void, closes the connection and prints "received N bytes". The peer for nc.
#include "bench_server.h"

#include "protocol/io.h"

#include <cstdio>
#include <unistd.h>

// Bytes taken from the socket at once.
constexpr size_t RECEIVE_BUFFER_SIZE = 256 * 1024;

// Reads the connection to its end and closes it. Returns 0, or -1 when a read fails.
static int serve_discard(int connection, void* context) {
    auto* buffer = static_cast<char*>(context);
    long long received = 0;
    ssize_t got;
    while ((got = read_some(connection, buffer, RECEIVE_BUFFER_SIZE)) > 0)
        received += got;
    close(connection);
    if (got < 0) {
        perror("bench_discard_sink: read");
        return -1;
    }
    printf("received %lld bytes\n", received);
    return 0;
}

int main(int argc, char** argv) {
    int count = argc == 2 ? parse_count(argv[1]) : -1;
    if (count < 0) {
        fprintf(stderr, "Usage: bench_discard_sink CONNECTIONS\n");
        return 2;
    }
    static char buffer[RECEIVE_BUFFER_SIZE];
    return run_server(count, serve_discard, buffer);
}
