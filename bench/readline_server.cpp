// bench_readline_server EXCHANGES CONNECTIONS: on each connection sends EXCHANGES OP_READ_LINE
// commands one after another, each waiting for its answer, then OP_CLOSE; prints
// "answered N lines". An answer without a line (the client's input ended) is an error.
#include "bench_server.h"

#include "protocol/framing.h"

#include <cstdio>

// Asks for the lines and closes the connection with OP_CLOSE.
// Returns 0, or -1 when an exchange failed or carried no line.
static int serve_lines(int connection, void* context) {
    int exchanges = *static_cast<int*>(context);
    char line[LINE_BUFFER_SIZE];
    int answered = 0;
    while (answered < exchanges &&
           ask(Peer{connection}, OP_READ_LINE, AnswerOpcode::ANY, line, sizeof line).kind ==
               AnswerKind::LINE)
        ++answered;
    send_close(Peer{connection});
    if (answered < exchanges) {
        fprintf(stderr, "bench_readline_server: no line in answer %d\n", answered + 1);
        return -1;
    }
    printf("answered %d lines\n", answered);
    return 0;
}

int main(int argc, char** argv) {
    int exchanges = argc == 3 ? parse_count(argv[1]) : -1;
    int count = argc == 3 ? parse_count(argv[2]) : -1;
    if (exchanges < 0 || count < 0) {
        fprintf(stderr, "Usage: bench_readline_server EXCHANGES CONNECTIONS\n");
        return 2;
    }
    return run_server(count, serve_lines, &exchanges);
}
