// bench_limit_sender PORT FILE: the raw limit of an upload on this machine. Connects to PORT on
// 127.0.0.1 and sends FILE as it is, with no framing: one read of SINK_READ_SIZE bytes from the
// file and one write of what it gave, until the end of the file. Its peer is bench_discard_sink.
#include "bench_server.h"

#include "protocol/io.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Sends the rest of file on connection. Returns 0, or -1 (after perror) when a read or write fails.
static int send_raw(int connection, int file) {
    alignas(PAGE_ALIGNMENT) static unsigned char buffer[SINK_READ_SIZE];
    ssize_t got;
    while ((got = read_some(file, buffer, sizeof buffer)) > 0)
        if (send_full(connection, buffer, static_cast<size_t>(got)) < 0) {
            perror("bench_limit_sender: write");
            return -1;
        }
    if (got < 0)
        perror("bench_limit_sender: read");
    return got < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    int port = argc == 3 ? parse_count(argv[1]) : -1;
    if (port < 0) {
        fprintf(stderr, "Usage: bench_limit_sender PORT FILE\n");
        return 2;
    }
    int file = open(argv[2], O_RDONLY);
    if (file < 0) {
        perror(argv[2]);
        return 1;
    }
    int connection = connect_loopback(port);
    int status = connection < 0 ? 1 : -send_raw(connection, file);
    if (connection >= 0)
        close(connection);
    close(file);
    return status;
}
