// bench_pingpong_client PORT LINE_LENGTH: the raw side that answers. Connects to PORT on
// 127.0.0.1 and, for every 5-byte request, writes one reply of a header and LINE_LENGTH bytes
// in one write, until the server closes the connection.
#include "bench_server.h"
#include "pingpong.h"

#include "protocol/io.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    int port = argc == 3 ? parse_count(argv[1]) : -1;
    int line_length = argc == 3 ? parse_count(argv[2]) : -1;
    if (port < 0 || line_length < 0 || line_length > PINGPONG_LINE_MAX) {
        fprintf(stderr, "Usage: bench_pingpong_client PORT LINE_LENGTH\n");
        return 2;
    }
    int connection = connect_loopback(port);
    if (connection < 0)
        return 1;
    unsigned char reply[HEADER_SIZE + PINGPONG_LINE_MAX];
    MessageHeader header = make_header(OP_READ_LINE, line_length);
    memcpy(reply, header.image, HEADER_SIZE);
    memset(reply + HEADER_SIZE, 'x', static_cast<size_t>(line_length));
    size_t reply_size = pingpong_reply_size(line_length);
    unsigned char request[HEADER_SIZE];
    int status = 0;
    while (read_full(connection, request, HEADER_SIZE) >= 0)
        if (send_full(connection, reply, reply_size) < 0) {
            perror("bench_pingpong_client: write");
            status = 1;
            break;
        }
    close(connection);
    return status;
}
