// What every bench program shares: loopback sockets, counts from the command line and the loop
// of a server that serves a fixed number of connections one after another.
#pragma once

#include <cstddef>

// Bytes that a sink takes from its socket at once, and that the limit sender reads and writes at
// once: every receiver of the upload measurements reads alike.
constexpr size_t SINK_READ_SIZE = 1024 * 1024;

// The alignment of the large buffers of the bench programs: one page.
constexpr size_t PAGE_ALIGNMENT = 4096;

// Handles one accepted connection and closes it. Returns 0, or -1 when the peer broke the
// exchange (after a message on standard error).
using ConnectionServer = int (*)(int connection, void* context);

// Returns the value of text when it is a decimal number from 1 to INT_MAX, or -1.
int parse_count(const char* text);

// Listens on 127.0.0.1 at a port that the system picks and prints that port as the first line of
// standard output, then serves count connections in turn with serve.
// Returns the process's exit status: 0 when every connection was served, 1 otherwise.
int run_server(int count, ConnectionServer serve, void* context);

// Connects to port on 127.0.0.1 with TCP_NODELAY set, as the client does, from the loopback
// address source when given (such as "127.0.0.2"). Returns the connected descriptor, or -1
// (after perror).
int connect_loopback(int port, const char* source = nullptr);
