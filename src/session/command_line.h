// The command line: options and the lookups that choose the server.
#pragma once

#include <netdb.h>
#include <string>

// What the command line chose, or how the process must end.
struct ServerChoice {
    int port = -1;
    struct hostent* host_entry = nullptr;
    int exit_status = 0;
    std::string server_name;    // the -s name, or the address connected to as dotted text
    bool version_shown = false; // -v printed the banner
};

// Parses "[-v] -p servicio [-s nombre_serv]" and looks the server up, printing the banner,
// usage text and lookup reports. Returns 0 with port and host_entry set, or -1 with
// exit_status set (0 for -v, 1 for a bad command line or failed reverse lookup, 255 for an
// unknown host name).
int choose_server(int argc, char** argv, ServerChoice* choice);
