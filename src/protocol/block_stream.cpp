#include "protocol/block_stream.h"

#include "protocol/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Returns -1 after recording why the upload failed on a block that does not fit it, with errno
// EPROTO, so that no earlier error is taken for its cause.
static int refuse_block(const char** failure, const char* why) {
    errno = EPROTO;
    return fail(failure, why);
}

// The content of one batch, as pieces of its buffer.
struct Pieces {
    struct iovec parts[BATCH_PIECES];
    int count = 0;
};

// Adds step bytes at from to pieces: extends the last piece when they follow it, starts a new
// one while there is room, or else moves them behind the last piece.
static void add_piece(Pieces* pieces, char* from, size_t step) {
    struct iovec* last = pieces->count > 0 ? &pieces->parts[pieces->count - 1] : nullptr;
    if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == from) {
        last->iov_len += step;
    } else if (pieces->count < BATCH_PIECES) {
        pieces->parts[pieces->count++] = {from, step};
    } else {
        memmove(static_cast<char*>(last->iov_base) + last->iov_len, from, step);
        last->iov_len += step;
    }
}

int receive_blocks(const Peer& peer, int32_t size, BatchReceiver* receiver,
                   const std::function<void()>& await_block, const char** failure) {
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
            await_block();
        char* batch = receiver->next_buffer();
        size_t wanted = std::min(owed, receiver->buffer_size());
        ssize_t got = receive_ready(peer.fd, batch, wanted);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            receiver->idle();
            got = read_some(peer, batch, wanted);
        }
        if (got <= 0)
            return fail(failure, "la conexion termino o llego un bloque de datos no valido");
        // The content of the batch is handed on where it lies, between the headers.
        Pieces pieces;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            if (block_left == 0) {
                size_t step = std::min(static_cast<size_t>(got) - at, HEADER_SIZE - header_held);
                std::copy_n(batch + at, step, header.image + header_held);
                header_held += step;
                at += step;
                if (header_held < HEADER_SIZE)
                    break;
                header_held = 0;
                block_left = header_length(header);
                // The client never sends an empty block; refusing them bounds a session's work.
                if (header_opcode(header) != OP_DATA || block_left < 1 ||
                    block_left > DATA_BLOCK_SIZE)
                    return refuse_block(failure, "llego un bloque de datos no valido");
                if (block_left > content_left)
                    return refuse_block(failure, "llegaron mas datos de los anunciados");
                continue;
            }
            size_t step = std::min(static_cast<size_t>(got) - at, static_cast<size_t>(block_left));
            add_piece(&pieces, batch + at, step);
            block_left -= static_cast<int32_t>(step);
            content_left -= static_cast<int64_t>(step);
            at += step;
        }
        if (pieces.count > 0)
            receiver->take(pieces.parts, pieces.count);
    }
    return 0;
}
