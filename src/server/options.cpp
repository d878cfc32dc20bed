#include "server/options.h"

#include "server/storage.h"
#include "protocol/message.h"
#include "session/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

constexpr long PORT_MAX = 65535;

// Returns -1 after printing the usage text for program on standard error.
static int refuse_usage(const char* program) {
    fprintf(stderr, "Uso: %s [-p puerto] [-d carpeta] fichero...\n", program);
    return -1;
}

// Returns the port that text names: a number from 0 to 65535 or a service of the client's
// table; -1 when it names neither.
static int parse_port(const char* text) {
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        char* end = nullptr;
        long value = strtol(text, &end, 10);
        return *end == '\0' && value <= PORT_MAX ? static_cast<int>(value) : -1;
    }
    for (const ServiceEntry* row = service_table; strcmp(row->name, "END") != 0; ++row)
        if (strcmp(text, row->name) == 0)
            return row->port;
    return -1;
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

int parse_server_options(int argc, char** argv, ServerOptions* options) {
    const char* program = argc > 0 ? argv[0] : "ondrevia-server";
    int option;
    while ((option = getopt(argc, argv, "p:d:")) != -1) {
        switch (option) {
        case 'p':
            options->port = parse_port(optarg);
            if (options->port < 0) {
                fprintf(stderr, "Puerto no valido: %s\n", optarg);
                return refuse_usage(program);
            }
            break;
        case 'd':
            options->folder = optarg;
            break;
        default:
            return refuse_usage(program);
        }
    }
    if (optind >= argc)
        return refuse_usage(program);
    options->files.assign(argv + optind, argv + argc);
    return check_stored_names(options->files);
}
