#include "session/command_line.h"

#include "commands/report.h"
#include "protocol/services.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

constexpr int NO_PORT = -1;
constexpr int STATUS_HOST_NOT_FOUND = 255;

// Returns the usage text for the program name as invoked.
static std::string usage_text(const char* program) {
    return std::string("Uso: ") + (program ? program : "") + " [-v] -p servicio [-s nombre_serv]\n";
}

// Returns the value of the leading decimal digits of text; a value beyond an int names no
// service, and gives NO_PORT after the same report as an unknown name.
static int leading_number(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            errno = ERANGE;
            report_failure("No se puede encontrar el servicio");
            return NO_PORT;
        }
    }
    return static_cast<int>(value);
}

// Returns entry when it holds an address to connect to, nullptr when it holds none: an entry
// without addresses is a failed lookup.
static struct hostent* with_address(struct hostent* entry) {
    return entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr
               ? entry
               : nullptr;
}

// Returns the port that a -p argument names: a number, a table row or a services database
// entry; NO_PORT (after the perror report) when the name is found nowhere.
static int service_port(const std::string& argument) {
    int port = service_table_port(argument.c_str());
    if (port != NO_PORT)
        return port;
    struct servent* entry = getservbyname(argument.c_str(), "tcp");
    if (entry == nullptr) {
        report_failure("No se puede encontrar el servicio");
        return NO_PORT;
    }
    return ntohs(static_cast<uint16_t>(entry->s_port));
}

// Returns -1 with the status set, after printing the usage text on standard error.
static int refuse_usage(const char* program, ServerChoice* choice) {
    fputs(usage_text(program).c_str(), stderr);
    choice->exit_status = 1;
    return -1;
}

int choose_server(int argc, char** argv, ServerChoice* choice) {
    const char* program = argc > 0 ? argv[0] : nullptr;
    in_addr_t server_address = inet_addr(DEFAULT_SERVER_ADDRESS);
    bool use_address = true;
    choice->port = NO_PORT;
    choice->host_entry = nullptr;

    int option;
    while ((option = getopt(argc, argv, "vp:s:")) != -1) {
        std::string argument = optarg ? optarg : "";
        bool starts_with_digit = isdigit(static_cast<unsigned char>(argument[0]));
        switch (option) {
        case 'v':
            fprintf(stderr, "Ondrevia(cliente) %s\n", CLIENT_VERSION);
            choice->exit_status = 0;
            choice->version_shown = true;
            return -1;
        case 'p':
            choice->port = starts_with_digit ? leading_number(argument) : service_port(argument);
            break;
        case 's':
            if (starts_with_digit) {
                server_address = inet_addr(argument.c_str());
                break;
            }
            use_address = false;
            choice->server_name = argument;
            choice->host_entry = with_address(gethostbyname(argument.c_str()));
            if (choice->host_entry == nullptr) {
                report_failure("No es posible encontrar la inform. del host");
                choice->exit_status = STATUS_HOST_NOT_FOUND;
                return -1;
            }
            break;
        default:
            return refuse_usage(program, choice);
        }
    }

    if (choice->port == NO_PORT)
        return refuse_usage(program, choice);
    if (use_address) {
        struct in_addr connected {};
        connected.s_addr = server_address;
        choice->server_name = inet_ntoa(connected);
        choice->host_entry = with_address(gethostbyaddr(&server_address, 4, AF_INET));
        if (choice->host_entry == nullptr) {
            report_failure("No es posible encontrar inform. del host (formato ....)");
            report_failure(usage_text(program).c_str());
            choice->exit_status = 1;
            return -1;
        }
    }
    return 0;
}
