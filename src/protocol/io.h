// The only loops over read, write and send: complete transfers on a descriptor or a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

// The clock of wait deadlines: monotonic, so that a change of the system time moves no deadline.
using WaitClock = std::chrono::steady_clock;

// Sets the moment at which the calling thread's waits give up: a read or write on a descriptor
// in non-blocking mode that is not ready by then fails with ETIMEDOUT. Blocking descriptors are
// never bounded; WaitClock::time_point::max() (the initial value) bounds nothing.
void set_wait_deadline(WaitClock::time_point deadline);

// Returns the calling thread's wait deadline.
WaitClock::time_point wait_deadline();

// Sets a descriptor that cancels the calling thread's waits: while it is readable, a read or
// write on a descriptor in non-blocking mode that is not ready fails with ECANCELED instead of
// waiting, and it is watched beside the descriptor waited on, so that it also ends a wait already
// begun (a deadline already past still gives ETIMEDOUT). Transfers that need no wait are not
// affected. -1 (the initial value) cancels nothing: the waits are exactly as without it.
void set_wait_cancel(int cancel);

// Reads exactly size bytes into buffer, retrying short and interrupted reads.
// Returns size, or -1 when the stream ends first or a read fails.
ssize_t read_full(int fd, void* buffer, size_t size);

// Makes one read of at most size bytes, retrying only when interrupted.
// Returns the count read (0 at the end of the stream), or -1 on failure.
ssize_t read_some(int fd, void* buffer, size_t size);

// Makes one receive of at most size bytes of what the socket connection holds already, never
// waiting, retrying only when interrupted. Returns the count received (0 at the end of the
// stream), or -1 on failure: EAGAIN when nothing has come yet.
ssize_t receive_ready(int connection, void* buffer, size_t size);

// Sends every byte of the count buffers on the socket connection, in one gather call where the
// system takes it all, continuing after short and interrupted sends; parts is used up (advanced)
// as bytes leave. A peer that has gone gives -1 (EPIPE), never the broken-pipe signal.
// Returns the number of bytes sent, or -1 on failure.
ssize_t send_vector(int connection, struct iovec* parts, int count);

// Sends exactly size bytes of buffer on the socket connection, as send_vector does.
// Returns size, or -1 on failure.
ssize_t send_full(int connection, const void* buffer, size_t size);

// Writes every byte of the count buffers to the descriptor fd (a file, a pipe, a terminal), as
// send_vector does but with writev. Returns the number of bytes written, or -1 on failure.
ssize_t write_vector(int fd, struct iovec* parts, int count);

// Writes exactly size bytes of buffer to the descriptor fd, as write_vector does.
// Returns size, or -1 on failure.
ssize_t write_full(int fd, const void* buffer, size_t size);
