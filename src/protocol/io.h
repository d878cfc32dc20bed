// The only loops over read, write and send: complete transfers on a descriptor or a socket,
// and the one place that knows whether a connection's bytes pass through an encryption.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

// The clock of wait deadlines: monotonic, so that a change of the system time moves no deadline.
using WaitClock = std::chrono::steady_clock;

// One end of a connection as its waits see it. A read or write on fd in non-blocking mode that
// is not ready waits until deadline at most, then fails with ETIMEDOUT; blocking descriptors are
// never bounded, and WaitClock::time_point::max() bounds nothing. While cancel is readable, such
// a read or write fails with ECANCELED instead of waiting; it is watched beside fd, so that it
// also ends a wait already begun (a deadline already past still gives ETIMEDOUT). Transfers that
// need no wait are not affected; -1 cancels nothing.
struct Peer {
    int fd;
    WaitClock::time_point deadline = WaitClock::time_point::max();
    int cancel = -1;
};

// What carries a connection's bytes in place of the plain system calls: an encryption. A call
// that cannot go on until the descriptor is ready fails with EAGAIN and says in *event which
// readiness (POLLIN or POLLOUT) it waits for; the loops below wait for it within the peer's
// deadline and call again with the same arguments.
class ConnectionLayer {
  public:
    virtual ~ConnectionLayer() = default;
    // Returns the count of at most size bytes received into buffer, 0 at the end of the stream,
    // or -1 with errno set.
    virtual ssize_t receive(void* buffer, size_t size, short* event) = 0;
    // Returns the count of at most size bytes of buffer taken to send, or -1 with errno set.
    // What it takes may wait in the layer until flush.
    virtual ssize_t send(const void* buffer, size_t size, short* event) = 0;
    // Returns 0 once everything taken to send has left, or -1 with errno set.
    virtual int flush(short* event) = 0;
};

// Makes every read and send on the socket connection below go through layer, which must outlive
// its use; nullptr makes them plain again. Returns 0, or -1 (EBADF) for a descriptor beyond the
// low ones that the table of layers holds: a process's one connection, or one a thread of the
// load benchmark's simulated students.
int attach_layer(int connection, ConnectionLayer* layer);

// Waits until the peer's descriptor is ready for events (POLLIN, POLLOUT), or has an error or
// hang-up to report, within the peer's deadline. Returns 0, or -1 with ETIMEDOUT when the
// deadline passes first, or with ECANCELED when the peer's cancelling descriptor is (or becomes)
// readable first.
int wait_for(const Peer& peer, short events);

// Reads exactly size bytes from peer into buffer, retrying short and interrupted reads and
// waiting within the peer's deadline. Returns size, or -1 when the stream ends first or a read
// fails.
ssize_t read_full(const Peer& peer, void* buffer, size_t size);

// Reads exactly size bytes from fd as read_full does, waiting without bound.
// Returns size, or -1 when the stream ends first or a read fails.
ssize_t read_full(int fd, void* buffer, size_t size);

// Makes one read of at most size bytes from peer, retrying only when interrupted, waiting within
// the peer's deadline. Returns the count read (0 at the end of the stream), or -1 on failure.
ssize_t read_some(const Peer& peer, void* buffer, size_t size);

// Makes one read of at most size bytes from fd as read_some does, waiting without bound.
// Returns the count read (0 at the end of the stream), or -1 on failure.
ssize_t read_some(int fd, void* buffer, size_t size);

// Makes one receive of at most size bytes of what the socket connection holds already, never
// waiting, retrying only when interrupted. Returns the count received (0 at the end of the
// stream), or -1 on failure: EAGAIN when nothing has come yet.
ssize_t receive_ready(int connection, void* buffer, size_t size);

// The most bytes of content that one send on a connection with a layer gathers: the layer cuts
// them into records of its own, so a larger batch would only leave the processor's cache.
constexpr size_t LAYER_CONTENT_BATCH = 128 * 1024;

// Returns how many bytes of content, of at most limit, one send on the socket connection should
// gather: all of them where the kernel takes them in one gather write, at most
// LAYER_CONTENT_BATCH where the connection has a layer.
size_t send_batch_limit(int connection, size_t limit);

// Sends every byte of the count buffers on the socket connection of peer, in one gather call
// where the system takes it all, continuing after short and interrupted sends and waiting within
// the peer's deadline; parts is used up (advanced) as bytes leave. A peer that has gone gives -1
// (EPIPE), never the broken-pipe signal. Returns the number of bytes sent, or -1 on failure.
ssize_t send_vector(const Peer& peer, struct iovec* parts, int count);

// Sends the count buffers on the socket connection as the peer's send_vector does, waiting
// without bound. Returns the number of bytes sent, or -1 on failure.
ssize_t send_vector(int connection, struct iovec* parts, int count);

// Sends the count buffers on the socket connection as send_vector does, except that a layer may
// still hold the last of them, to leave with what is sent next: for a batch of a transfer that
// more batches follow, so that an encrypted stream does not drain between them. Returns the
// number of bytes taken, or -1 on failure.
ssize_t send_vector_more(int connection, struct iovec* parts, int count);

// Sends exactly size bytes of buffer to peer, as send_vector does. Returns size, or -1 on
// failure.
ssize_t send_full(const Peer& peer, const void* buffer, size_t size);

// Sends exactly size bytes of buffer on the socket connection, waiting without bound.
// Returns size, or -1 on failure.
ssize_t send_full(int connection, const void* buffer, size_t size);

// Writes every byte of the count buffers to the descriptor fd (a file, a pipe, a terminal), as
// send_vector does but with writev, waiting without bound. Returns the number of bytes written, or
// -1 on failure.
ssize_t write_vector(int fd, struct iovec* parts, int count);

// Writes exactly size bytes of buffer to the descriptor fd, as write_vector does.
// Returns size, or -1 on failure.
ssize_t write_full(int fd, const void* buffer, size_t size);
