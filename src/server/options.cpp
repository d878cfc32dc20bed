#include "server/options.h"

#include "protocol/message.h"
#include "server/storage.h"
#include "session/command_line.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

constexpr long PORT_MAX = 65535;
// Bounds of -n: beyond this the machine's process table, not the server, is the limit.
constexpr long MAX_SESSIONS_LIMIT = 100000;
// Bounds of -t and -i: one week.
constexpr long SECONDS_LIMIT = 7L * 24 * 3600;

constexpr const char* SHORT_OPTIONS = "p:l:d:n:t:i:";
constexpr struct option LONG_OPTIONS[] = {
    {nullptr, 0, nullptr, 0},
};

// Returns -1 after printing the usage text for program on standard error.
static int refuse_usage(const char* program) {
    fprintf(stderr,
            "Uso: %s [-p puerto] [-l direccion] [-d carpeta] [-n sesiones] [-t segundos]\n"
            "       [-i segundos] fichero...\n",
            program);
    return -1;
}

// Returns -1 after saying that the value text of the option letter is not valid and why.
static int refuse_value(const char* program, int letter, const char* text, const char* why) {
    fprintf(stderr, "%s: valor no valido para -%c: \"%s\" (%s)\n", program, letter, text, why);
    return refuse_usage(program);
}

// Reads text as a whole decimal number from low to high into value. Returns 0, or -1 when it
// is not one or lies outside the range.
static int parse_number(const char* text, long low, long high, long* value) {
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    errno = 0;
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < low || number > high)
        return -1;
    *value = number;
    return 0;
}

// Returns the port that text names: a number from 0 to 65535 or a service of the client's
// table; -1 when it names neither.
static int parse_port(const char* text) {
    long number = 0;
    if (isdigit(static_cast<unsigned char>(text[0])))
        return parse_number(text, 0, PORT_MAX, &number) == 0 ? static_cast<int>(number) : -1;
    for (const ServiceEntry* row = service_table; strcmp(row->name, "END") != 0; ++row)
        if (strcmp(text, row->name) == 0)
            return row->port;
    return -1;
}

// Reads the value of a counting option (-n, -t, -i) into value. Returns 0, or -1 after saying
// why it is refused.
static int parse_count(const char* program, int letter, long high, int* value) {
    long number = 0;
    if (parse_number(optarg, 1, high, &number) < 0) {
        std::string why = "un numero entero de 1 a " + std::to_string(high);
        return refuse_value(program, letter, optarg, why.c_str());
    }
    *value = static_cast<int>(number);
    return 0;
}

// Returns 0 when every requested file has a name of its own to be stored under, or -1 after
// saying which one has none or repeats another's.
static int check_stored_names(const std::vector<const char*>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
        std::string name = stored_name(files[i]);
        // The client takes names shorter than its line buffer only.
        if (name.empty() || strlen(files[i]) >= LINE_BUFFER_SIZE) {
            fprintf(stderr, "El fichero %s no tiene un nombre con el que guardarlo\n", files[i]);
            return -1;
        }
        for (size_t j = 0; j < i; ++j)
            if (stored_name(files[j]) == name) {
                fprintf(stderr, "Los ficheros %s y %s se guardarian con el mismo nombre\n",
                        files[j], files[i]);
                return -1;
            }
    }
    return 0;
}

// Takes the value of one option letter into options. Returns 0, or -1 after saying what is
// wrong.
static int take_option(const char* program, int letter, ServerOptions* options) {
    switch (letter) {
    case 'p':
        options->port = parse_port(optarg);
        if (options->port < 0)
            return refuse_value(program, letter, optarg,
                                "un numero de 0 a 65535 o un servicio como vesk");
        return 0;
    case 'l': {
        struct in_addr address {};
        if (inet_pton(AF_INET, optarg, &address) != 1)
            return refuse_value(program, letter, optarg, "una direccion IPv4 como 127.0.0.1");
        options->address = address.s_addr;
        options->address_text = optarg;
        return 0;
    }
    case 'd':
        if (optarg[0] == '\0')
            return refuse_value(program, letter, optarg, "el nombre de una carpeta");
        options->folder = optarg;
        return 0;
    case 'n':
        return parse_count(program, letter, MAX_SESSIONS_LIMIT, &options->max_sessions);
    case 't':
        return parse_count(program, letter, SECONDS_LIMIT, &options->session_seconds);
    case 'i':
        return parse_count(program, letter, SECONDS_LIMIT, &options->answer_seconds);
    default:
        return refuse_usage(program);
    }
}

int parse_server_options(int argc, char** argv, ServerOptions* options) {
    const char* program = argc > 0 ? argv[0] : "ondrevia-server";
    int letter;
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1)
        if (take_option(program, letter, options) < 0)
            return -1;
    if (optind >= argc)
        return refuse_usage(program);
    options->files.assign(argv + optind, argv + argc);
    return check_stored_names(options->files);
}
