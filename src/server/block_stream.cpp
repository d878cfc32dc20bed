#include "server/block_stream.h"

#include "protocol/io.h"
#include "protocol/message.h"
#include "server/limits.h"

#include <algorithm>
#include <cstring>
#include <memory>

constexpr size_t HEADER_BYTES = HEADER_SIZE;
// The bytes taken from the connection at once: 32 whole blocks with their headers.
constexpr size_t BATCH_SIZE = 32 * (HEADER_BYTES + DATA_BLOCK_SIZE);

// Returns the fewest bytes on the wire that content bytes still to come can take: whole
// blocks, each with its header.
static size_t fewest_wire_bytes(int64_t content) {
    int64_t blocks = (content + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
    return static_cast<size_t>(content + blocks * HEADER_SIZE);
}

// Returns -1 after recording why the upload failed.
static int fail(const char** failure, const char* why) {
    *failure = why;
    return -1;
}

int receive_blocks(int connection, int32_t size, ContentSink take, void* context,
                   const char** failure) {
    auto batch = std::make_unique<char[]>(BATCH_SIZE);
    MessageHeader header{};
    size_t header_held = 0;      // bytes of the next block's header already received
    int32_t block_left = 0;      // bytes of the current block still to come
    int64_t content_left = size; // content bytes not yet received, the current block's included
    while (content_left > 0) {
        // What is still owed: the rest of this block, or of this header, then whole blocks.
        size_t owed = block_left > 0 ? static_cast<size_t>(block_left) +
                                           fewest_wire_bytes(content_left - block_left)
                                     : fewest_wire_bytes(content_left) - header_held;
        if (block_left == 0 && header_held == 0)
            begin_wait();
        ssize_t got = read_some(connection, batch.get(), std::min(owed, BATCH_SIZE));
        if (got <= 0)
            return fail(failure, "la conexion termino o llego un bloque de datos no valido");
        // The content of the batch is gathered at its front, over the headers already parsed,
        // and handed on in one piece.
        size_t content = 0;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            if (block_left == 0) {
                size_t step = std::min(static_cast<size_t>(got) - at, HEADER_BYTES - header_held);
                std::copy_n(batch.get() + at, step, header.image + header_held);
                header_held += step;
                at += step;
                if (header_held < HEADER_BYTES)
                    break;
                header_held = 0;
                block_left = header_length(header);
                // The client never sends an empty block; refusing them bounds a session's work.
                if (header_opcode(header) != OP_DATA || block_left < 1 ||
                    block_left > DATA_BLOCK_SIZE)
                    return fail(failure, "llego un bloque de datos no valido");
                if (block_left > content_left)
                    return fail(failure, "llegaron mas datos de los anunciados");
                continue;
            }
            size_t step = std::min(static_cast<size_t>(got) - at, static_cast<size_t>(block_left));
            memmove(batch.get() + content, batch.get() + at, step);
            content += step;
            block_left -= static_cast<int32_t>(step);
            content_left -= static_cast<int64_t>(step);
            at += step;
        }
        if (content > 0)
            take(context, batch.get(), content);
    }
    return 0;
}
