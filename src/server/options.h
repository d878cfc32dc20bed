// The server's command line: "[-p puerto] [-d carpeta] fichero...".
#pragma once

#include <vector>

// The port the server listens on when -p is not given: the service "vesk".
constexpr int DEFAULT_SERVER_PORT = 7000;

// What the command line chose.
struct ServerOptions {
    int port = DEFAULT_SERVER_PORT; // 0: any free port, reported at start
    const char* folder = "entregas";  // where submissions are kept
    std::vector<const char*> files;   // the names asked of every client, in order
};

// Parses the command line into options, printing the usage text on standard error when it is
// wrong. Returns 0, or -1 for a bad command line.
int parse_server_options(int argc, char** argv, ServerOptions* options);
