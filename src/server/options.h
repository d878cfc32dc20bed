// The server's command line:
// "[-p puerto] [-l direccion] [-d carpeta] [-n sesiones] [-t segundos] [-i segundos]
//  [-r lista] [-f fecha] [-m bytes] [-q bytes] [-k versiones] fichero..."
// or "[-d carpeta] [-r lista] --lista".
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <vector>

// The port the server listens on when -p is not given: the service "vesk".
constexpr int DEFAULT_SERVER_PORT = 7000;
// The most sessions served at once when -n is not given.
constexpr int DEFAULT_MAX_SESSIONS = 64;
// The longest a whole session may last when -t is not given, in seconds.
constexpr int DEFAULT_SESSION_SECONDS = 900;
// The longest the server waits for any one answer or block when -i is not given, in seconds.
constexpr int DEFAULT_ANSWER_SECONDS = 300;

// The largest file accepted when -m is not given.
constexpr int64_t DEFAULT_FILE_MAX = 64LL << 20;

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
    bool roster_given = false;                     // -r: only the roster's identifiers hand in
    std::vector<std::string> roster;               // sorted
    time_t deadline = 0;                           // -f: newcomers are refused after it; 0: none
    int64_t file_max = DEFAULT_FILE_MAX;           // -m: the largest file accepted
    int64_t quota = 0;    // -q: the most bytes one identifier keeps in its versions; 0: no limit
    int keep = 0;         // -k: the most versions kept per identifier; 0: all
    bool listing = false; // --lista: print the listing of the folder and end
};

// Parses the command line into options, printing what is wrong and the usage text on standard
// error when it is wrong. Returns 0, or -1 for a bad command line.
int parse_server_options(int argc, char** argv, ServerOptions* options);

// Returns the byte count that text gives, a number with an optional K, M or G (powers of 1024),
// or -1 when it gives none from 1 up.
int64_t parse_size(const char* text);

// Returns the time that text gives as local ISO 8601 date and time (2027-01-15T23:59, with
// optional seconds), or -1 when it is not one.
time_t parse_deadline(const char* text);
