// The one TCP connection to the server.
#pragma once

#include <netdb.h>

// Connects to the low 16 bits of port on the first address of host_entry, which holds at least
// one, reporting a failure on the terminal. Returns the connected descriptor, or -1 on failure.
int connect_to_server(int port, const struct hostent* host_entry);
