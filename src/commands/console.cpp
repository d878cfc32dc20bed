/*
 * Consumes a stream byte by byte until newline, storing what fits.
 */
#include "commands/console.h"

#include "protocol/message.h"

int read_line(FILE* stream, char* buffer) {
    int count = 0;
    for (;;) {
        int c = getc(stream);
        // The buffer gets no NUL on this path.
        if (c == EOF)
            return -1;
        if (c == '\n') {
            buffer[count] = '\0';
            return count;
        }
        if (count < LINE_BUFFER_SIZE - 1)
            buffer[count++] = static_cast<char>(c);
    }
}
