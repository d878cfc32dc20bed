#include "server/options.h"

#include "protocol/message.h"
#include "protocol/services.h"
#include "server/local_time.h"
#include "server/report.h"
#include "server/store/layout.h"
#include "server/store/roster.h"
#include "server/store/storage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

constexpr long PORT_MAX = 65535;
// Bounds of -n: beyond this the machine's process table, not the server, is the limit.
constexpr long MAX_SESSIONS_LIMIT = 100000;
// Bounds of -t, -i and -g: one week.
constexpr long SECONDS_LIMIT = 7L * 24 * 3600;
// The decimals a number of seconds may have: its unit is the millisecond.
constexpr int SECONDS_DECIMALS = 3;
constexpr long MILLISECONDS_PER_SECOND = 1000;

// The codes getopt_long gives for the long options, outside the letters.
constexpr int LISTING_OPTION = 256;
constexpr int FIRST_COME_OPTION = 257;
constexpr int ISSUING_OPTION = 258;
constexpr int CODE_DAYS_OPTION = 259;
constexpr int PAUSE_OPTION = 260;
constexpr int PAUSE_MOST_OPTION = 261;
constexpr int ADDRESS_PAUSE_OPTION = 262;
constexpr int ACCOUNTS_OPTION = 263;
// Bounds of --vigencia: a year.
constexpr long CODE_DAYS_LIMIT = 366;

// Bounds of -u: an hour's new identifiers from one address.
constexpr long NEW_IDENTIFIERS_LIMIT = 1000000;
constexpr int PERCENT_MAX = 100;

constexpr const char* SHORT_OPTIONS = "p:l:d:n:t:i:g:r:f:m:q:k:u:s:";
constexpr struct option LONG_OPTIONS[] = {
    {"lista", no_argument, nullptr, LISTING_OPTION},
    {"libre", no_argument, nullptr, FIRST_COME_OPTION},
    {"altas", no_argument, nullptr, ISSUING_OPTION},
    {"vigencia", required_argument, nullptr, CODE_DAYS_OPTION},
    {"pausa", required_argument, nullptr, PAUSE_OPTION},
    {"pausa-maxima", required_argument, nullptr, PAUSE_MOST_OPTION},
    {"pausa-direccion", required_argument, nullptr, ADDRESS_PAUSE_OPTION},
    {"cuentas", required_argument, nullptr, ACCOUNTS_OPTION},
    {nullptr, 0, nullptr, 0},
};

// Returns -1 after printing the usage text for program on standard error.
static int refuse_usage(const char* program) {
    fprintf(stderr,
            "Uso: %s [-p puerto] [-l direccion] [-d carpeta] [-n sesiones] [-t segundos]\n"
            "       [-i segundos] [-g segundos] [-r lista] [-f fecha] [-m bytes] [-q bytes]\n"
            "       [-k versiones] [-u identificadores] [-s espacio] [--libre] fichero...\n"
            "     (-q: 8 veces -m si no se da, 0 sin limite; -u: 20 por hora y direccion sin -r;\n"
            "      -s: el menor de 1G y 5%% si no se da, 0 sin reserva; --libre: con -r, sin\n"
            "      codigos de alta)\n"
            "       [--pausa segundos] [--pausa-maxima segundos] [--pausa-direccion segundos]\n"
            "       [--cuentas carpeta]\n"
            "     (tras 5 fallos seguidos de un identificador cada fallo espera --pausa (1),\n"
            "      el doble cada vez, hasta --pausa-maxima (50); una direccion con 20 fallos,\n"
            "      hasta --pausa-direccion (4) entre intentos)\n"
            "     %s [-d carpeta] [-r lista] --lista\n"
            "     %s [-d carpeta] -r lista [--cuentas carpeta] [--vigencia dias] --altas\n"
            "       [identificador...]\n"
            "     (--vigencia: 14 dias si no se da)\n",
            program, program, program);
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

// Returns the port that text names: a number from 0 to 65535 or a service of the built-in
// table; -1 when it names neither.
static int parse_port(const char* text) {
    long number = 0;
    if (isdigit(static_cast<unsigned char>(text[0])))
        return parse_number(text, 0, PORT_MAX, &number) == 0 ? static_cast<int>(number) : -1;
    return service_table_port(text);
}

// Reads the value of a counting option (-n, -k) into value. Returns 0, or -1 after saying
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

std::chrono::milliseconds parse_seconds(const char* text) {
    constexpr std::chrono::milliseconds none{-1};
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return none;
    errno = 0;
    char* end = nullptr;
    long whole = strtol(text, &end, 10);
    if (errno != 0 || whole > SECONDS_LIMIT)
        return none;
    long thousandths = 0;
    if (*end == '.') {
        int decimals = 0;
        for (++end; isdigit(static_cast<unsigned char>(*end)) && decimals < SECONDS_DECIMALS;
             ++end, ++decimals)
            thousandths = thousandths * 10 + (*end - '0');
        if (decimals == 0)
            return none;
        for (; decimals < SECONDS_DECIMALS; ++decimals)
            thousandths *= 10;
    }
    auto duration = std::chrono::seconds(whole) + std::chrono::milliseconds(thousandths);
    if (*end != '\0' || duration.count() <= 0 || duration > std::chrono::seconds(SECONDS_LIMIT))
        return none;
    return duration;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    long long count = duration.count();
    std::string text = std::to_string(count / MILLISECONDS_PER_SECOND);
    long long thousandths = count % MILLISECONDS_PER_SECOND;
    if (thousandths == 0)
        return text;
    char fraction[32];
    snprintf(fraction, sizeof fraction, ".%0*lld", SECONDS_DECIMALS, thousandths);
    text += fraction;
    while (text.back() == '0')
        text.pop_back();
    return text;
}

// Reads the value of a duration option (-t, -i, -g) into value. Returns 0, or -1 after saying
// why it is refused.
static int take_seconds(const char* program, int letter, std::chrono::milliseconds* value) {
    *value = parse_seconds(optarg);
    if (value->count() < 0) {
        std::string why = "un numero de segundos de 0.001 a " + std::to_string(SECONDS_LIMIT) +
                          ", con hasta tres decimales";
        return refuse_value(program, letter, optarg, why.c_str());
    }
    return 0;
}

// Reads the value of a long duration option (name) into value. Returns 0, or -1 after saying
// why it is refused.
static int take_long_seconds(const char* program, const char* name,
                             std::chrono::milliseconds* value) {
    *value = parse_seconds(optarg);
    if (value->count() >= 0)
        return 0;
    fprintf(stderr,
            "%s: valor no valido para %s: \"%s\" (un numero de segundos de 0.001 a %ld, con "
            "hasta tres decimales)\n",
            program, name, optarg, SECONDS_LIMIT);
    return refuse_usage(program);
}

int64_t parse_size(const char* text) {
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    int shift = 0;
    switch (toupper(static_cast<unsigned char>(*end))) {
    case 'K':
        shift = 10;
        break;
    case 'M':
        shift = 20;
        break;
    case 'G':
        shift = 30;
        break;
    case '\0':
        break;
    default:
        return -1;
    }
    if (shift > 0)
        ++end;
    if (*end != '\0' || errno != 0 || value < 1 || value > (LLONG_MAX >> shift))
        return -1;
    return static_cast<int64_t>(value) << shift;
}

time_t parse_deadline(const char* text) {
    time_t when = 0;
    const char* rest = parse_local_time(text, &when);
    return rest != nullptr && *rest == '\0' ? when : -1;
}

int parse_space_floor(const char* text, SpaceFloor* floor) {
    if (strcmp(text, "0") == 0) {
        *floor = {0, -1};
        return 0;
    }
    size_t length = strlen(text);
    if (length > 1 && text[length - 1] == '%') {
        long percent = 0;
        std::string number(text, length - 1);
        if (parse_number(number.c_str(), 0, PERCENT_MAX, &percent) < 0)
            return -1;
        *floor = {-1, static_cast<int>(percent)};
        return 0;
    }
    int64_t bytes = parse_size(text);
    if (bytes < 0)
        return -1;
    *floor = {bytes, -1};
    return 0;
}

int64_t floor_bytes(const SpaceFloor& floor, int64_t total) {
    int64_t kept = floor.bytes;
    if (floor.percent >= 0) {
        // In hundredths of the whole, without overflowing on the largest file systems.
        int64_t share =
            total / PERCENT_MAX * floor.percent + total % PERCENT_MAX * floor.percent / PERCENT_MAX;
        kept = kept < 0 ? share : std::min(kept, share);
    }
    return kept < 0 ? 0 : kept;
}

// Reads the value of a size option (-m, -q) into value. Returns 0, or -1 after saying why it is
// refused.
static int take_size(const char* program, int letter, int64_t* value) {
    *value = parse_size(optarg);
    if (*value < 0)
        return refuse_value(program, letter, optarg,
                            "un numero de bytes desde 1, con K, M o G si se quiere");
    return 0;
}

// Returns 0 when every requested file has a name of its own to be stored under, or -1 after
// saying which one has none or repeats another's.
static int check_stored_names(const std::vector<const char*>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
        std::string name = stored_name(files[i]);
        bool control = false;
        for (char c : name)
            control = control || static_cast<unsigned char>(c) < ' ' || c == 0x7f;
        // The client takes names shorter than its line buffer only; the manifest's own names
        // and control characters cannot name a stored file.
        if (name.empty() || strlen(files[i]) >= LINE_BUFFER_SIZE || control || name == SUMS_FILE ||
            name == RECORD_FILE) {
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
        return take_seconds(program, letter, &options->session_limit);
    case 'i':
        return take_seconds(program, letter, &options->answer_limit);
    case 'g':
        return take_seconds(program, letter, &options->stop_grace);
    case 'r': {
        options->roster.clear();
        std::string error;
        if (load_roster(optarg, &options->roster, &error) < 0) {
            report_server("%s", error.c_str());
            return -1;
        }
        options->roster_given = true;
        return 0;
    }
    case 'f':
        options->deadline = parse_deadline(optarg);
        if (options->deadline < 0)
            return refuse_value(program, letter, optarg,
                                "una fecha y hora local como 2027-01-15T23:59");
        return 0;
    case 'm':
        return take_size(program, letter, &options->file_max);
    case 'q':
        // 0: the staff ask for no quota at all.
        if (strcmp(optarg, "0") == 0) {
            options->quota = 0;
            return 0;
        }
        return take_size(program, letter, &options->quota);
    case 'k':
        return parse_count(program, letter, INT_MAX, &options->keep);
    case 'u':
        return parse_count(program, letter, NEW_IDENTIFIERS_LIMIT, &options->new_identifiers);
    case 's':
        if (parse_space_floor(optarg, &options->space_floor) < 0)
            return refuse_value(program, letter, optarg,
                                "un numero de bytes, con K, M o G si se quiere, o un porcentaje "
                                "del disco como 10%");
        return 0;
    case LISTING_OPTION:
        options->listing = true;
        return 0;
    case FIRST_COME_OPTION:
        options->first_come = true;
        return 0;
    case ISSUING_OPTION:
        options->issuing = true;
        return 0;
    case PAUSE_OPTION:
        return take_long_seconds(program, "--pausa", &options->pauses.first);
    case PAUSE_MOST_OPTION:
        return take_long_seconds(program, "--pausa-maxima", &options->pauses.identifier_most);
    case ADDRESS_PAUSE_OPTION:
        return take_long_seconds(program, "--pausa-direccion", &options->pauses.address_most);
    case ACCOUNTS_OPTION:
        if (optarg[0] == '\0') {
            fprintf(stderr, "%s: valor no valido para --cuentas: \"\" (el nombre de una carpeta)\n",
                    program);
            return refuse_usage(program);
        }
        options->accounts = optarg;
        return 0;
    case CODE_DAYS_OPTION: {
        long days = 0;
        if (parse_number(optarg, 1, CODE_DAYS_LIMIT, &days) < 0) {
            fprintf(stderr,
                    "%s: valor no valido para --vigencia: \"%s\" (un numero de dias de 1 "
                    "a %ld)\n",
                    program, optarg, CODE_DAYS_LIMIT);
            return refuse_usage(program);
        }
        options->code_days = static_cast<int>(days);
        return 0;
    }
    default:
        return refuse_usage(program);
    }
}

// Takes the identifiers named after --altas, each of which must be on the roster that -r gave.
// Returns 0, or -1 after saying what is wrong.
static int take_issued(const char* program, int argc, char** argv, ServerOptions* options) {
    if (!options->roster_given) {
        fprintf(stderr, "%s: --altas necesita la lista del curso (-r)\n", program);
        return refuse_usage(program);
    }
    for (int i = optind; i < argc; ++i) {
        if (!on_roster(options->roster, argv[i])) {
            fprintf(stderr, "%s: %s no esta en la lista del curso\n", program, argv[i]);
            return -1;
        }
        options->issued.emplace_back(argv[i]);
    }
    return 0;
}

int parse_server_options(int argc, char** argv, ServerOptions* options) {
    const char* program = argc > 0 ? argv[0] : "ondrevia-server";
    int letter;
    bool quota_given = false;
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        if (take_option(program, letter, options) < 0)
            return -1;
        quota_given = quota_given || letter == 'q';
    }
    if (!quota_given)
        options->quota = options->file_max > INT64_MAX / DEFAULT_QUOTA_FILES
                             ? INT64_MAX
                             : options->file_max * DEFAULT_QUOTA_FILES;
    if (options->listing)
        return optind == argc ? 0 : refuse_usage(program);
    if (options->issuing)
        return take_issued(program, argc, argv, options);
    if (optind >= argc)
        return refuse_usage(program);
    options->files.assign(argv + optind, argv + argc);
    return check_stored_names(options->files);
}
