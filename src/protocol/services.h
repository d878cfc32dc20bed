// The built-in table of services and their ports, which both programs read: the client to find
// the server's port for -p, the server for its own -p.
#pragma once

// One row of the built-in table of services and their ports.
struct ServiceEntry {
    const char* name;
    int port;
};

// The rows in search order; the row named "END" marks the end and never matches.
extern const ServiceEntry service_table[];

// Returns the port of the service name in service_table, or -1 when no row before "END" matches.
int service_table_port(const char* name);
