// bench_pingpong_server EXCHANGES LINE_LENGTH CONNECTIONS: the raw side of a ping-pong with the
// sizes of OP_READ_LINE. On each connection writes a 5-byte request and reads a reply of a
// header and LINE_LENGTH bytes, EXCHANGES times, then closes; prints "exchanged N messages".
#include "bench_server.h"
#include "pingpong.h"

#include "protocol/io.h"

#include <cstdio>
#include <unistd.h>

struct PingPong {
    int exchanges;
    size_t reply_size;
};

// Runs the exchanges and closes the connection. Returns 0, or -1 when one failed.
static int serve_pingpong(int connection, void* context) {
    const auto* game = static_cast<const PingPong*>(context);
    MessageHeader request = make_header(OP_READ_LINE, 0);
    char reply[HEADER_SIZE + PINGPONG_LINE_MAX];
    int done = 0;
    while (done < game->exchanges && send_full(connection, request.image, HEADER_SIZE) >= 0 &&
           read_full(connection, reply, game->reply_size) >= 0)
        ++done;
    close(connection);
    if (done < game->exchanges) {
        fprintf(stderr, "bench_pingpong_server: exchange %d failed\n", done + 1);
        return -1;
    }
    printf("exchanged %d messages\n", done);
    return 0;
}

int main(int argc, char** argv) {
    int exchanges = argc == 4 ? parse_count(argv[1]) : -1;
    int line_length = argc == 4 ? parse_count(argv[2]) : -1;
    int count = argc == 4 ? parse_count(argv[3]) : -1;
    if (exchanges < 0 || line_length < 0 || line_length > PINGPONG_LINE_MAX || count < 0) {
        fprintf(stderr, "Usage: bench_pingpong_server EXCHANGES LINE_LENGTH CONNECTIONS\n");
        return 2;
    }
    PingPong game{exchanges, pingpong_reply_size(line_length)};
    return run_server(count, serve_pingpong, &game);
}
