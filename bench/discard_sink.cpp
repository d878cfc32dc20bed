// bench_discard_sink CONNECTIONS: on each connection reads everything up to the end of the
// stream into the void, closes the connection and prints "received N bytes". The peer of nc and
// of bench_limit_sender.
#include "bench_server.h"

#include "protocol/io.h"

#include <cstdio>
#include <unistd.h>

// Reads the connection to its end and closes it. Returns 0, or -1 when a read fails.
static int serve_discard(int connection, void* context) {
    auto* buffer = static_cast<char*>(context);
    long long received = 0;
    ssize_t got;
    while ((got = read_some(connection, buffer, SINK_READ_SIZE)) > 0)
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
    alignas(PAGE_ALIGNMENT) static char buffer[SINK_READ_SIZE];
    return run_server(count, serve_discard, buffer);
}
