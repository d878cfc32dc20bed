// The content of one upload as it arrives: OP_DATA blocks taken many at a time from the
// connection straight into buffers that the receiver lends, never a byte past the upload's last
// block.
#pragma once

#include "protocol/io.h"
#include "protocol/message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/uio.h>

// The whole blocks, with their headers, taken from the connection at once at most.
constexpr int BATCH_BLOCKS = 64;
constexpr size_t BATCH_SIZE = BATCH_BLOCKS * (HEADER_SIZE + DATA_BLOCK_SIZE);
// The most pieces of content one batch is handed on in (a batch of whole blocks of the largest
// size, begun and ended in the middle of one, needs BATCH_BLOCKS + 1); past them, the rest is
// gathered behind the last piece.
constexpr int BATCH_PIECES = 2 * BATCH_BLOCKS;

// Where the content of an upload goes, one batch at a time.
class BatchReceiver {
  public:
    // Returns a buffer of buffer_size() bytes to read the next batch into; the same one until
    // take() is called.
    virtual char* next_buffer() = 0;
    // Returns the size of the buffers lent: BATCH_SIZE, or fewer bytes (at least one) for a
    // receiver that throws the content away.
    virtual size_t buffer_size() const { return BATCH_SIZE; }
    // Takes the content of the buffer last lent: count pieces of it (1 to BATCH_PIECES), in
    // order. Returns nothing: a receiver that cannot keep the content notes it itself, and the
    // upload is still read to its end.
    virtual void take(const struct iovec* pieces, int count) = 0;
    // Called when the connection has nothing more for now, before the reader waits for it: a
    // receiver may use the pause.
    virtual void idle() {}

  protected:
    ~BatchReceiver() = default;
};

// Receives size bytes of content in OP_DATA blocks of 1 to DATA_BLOCK_SIZE bytes from peer,
// handing every batch to receiver, reading many blocks at once but never beyond the fewest bytes
// that the rest of the upload can take, each wait within the peer's deadline as it is then.
// await_block is called before each read that begins at a block's first byte (the server starts
// the block's wait there, setting the peer's deadline). Returns 0, or -1 with failure set when
// the connection ends or fails (errno ETIMEDOUT when the deadline passed first), or (errno
// EPROTO) a block is not OP_DATA, is empty or larger than DATA_BLOCK_SIZE, or goes past size.
int receive_blocks(const Peer& peer, int32_t size, BatchReceiver* receiver,
                   const std::function<void()>& await_block, const char** failure);
