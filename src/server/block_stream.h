// The content of one upload as it arrives: OP_DATA blocks taken many at a time from the
// connection, never a byte past the upload's last block.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives the content of the next pieces of an upload, in order. Returns nothing: a sink that
// cannot keep the content notes it itself, and the upload is still read to its end.
using ContentSink = void (*)(void* context, const char* bytes, size_t count);

// Receives size bytes of content in OP_DATA blocks of 1 to DATA_BLOCK_SIZE bytes from
// connection, handing every piece to take, and reading in batches of many blocks but never
// beyond the fewest bytes that the rest of the upload can take. Each block must arrive within
// the answer limit. Returns 0, or -1 with failure set when the connection ends or fails, a
// block is not OP_DATA, is empty or larger than DATA_BLOCK_SIZE, or goes past size.
int receive_blocks(int connection, int32_t size, ContentSink take, void* context,
                   const char** failure);
