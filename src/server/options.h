// The server's command line:
// "[-p puerto] [-l direccion] [-d carpeta] [-n sesiones] [-t segundos] [-i segundos] fichero...".
#pragma once

#include <netinet/in.h>
#include <vector>

// The port the server listens on when -p is not given: the service "vesk".
constexpr int DEFAULT_SERVER_PORT = 7000;
// The most sessions served at once when -n is not given.
constexpr int DEFAULT_MAX_SESSIONS = 64;
// The longest a whole session may last when -t is not given, in seconds.
constexpr int DEFAULT_SESSION_SECONDS = 900;
// The longest the server waits for any one answer or block when -i is not given, in seconds.
constexpr int DEFAULT_ANSWER_SECONDS = 300;

// What the command line chose.
struct ServerOptions {
    int port = DEFAULT_SERVER_PORT;                // 0: any free port, reported at start
    in_addr_t address = htonl(INADDR_LOOPBACK);    // the IPv4 address listened on
    const char* address_text = "127.0.0.1";        // the same, as given
    const char* folder = "entregas";               // where submissions are kept
    int max_sessions = DEFAULT_MAX_SESSIONS;       // sessions served at once
    int session_seconds = DEFAULT_SESSION_SECONDS; // the limit of a whole session
    int answer_seconds = DEFAULT_ANSWER_SECONDS;   // the limit of each wait for the client
    std::vector<const char*> files;                // the names asked of every client, in order
};

// Parses the command line into options, printing what is wrong and the usage text on standard
// error when it is wrong. Returns 0, or -1 for a bad command line.
int parse_server_options(int argc, char** argv, ServerOptions* options);
