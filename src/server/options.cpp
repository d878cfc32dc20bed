/*
 * Turns the server's command line into a filled ServerOptions, or refuses it with a message on
 * standard error. parse_server_options runs the getopt_long loop and hands each option to
 * take_option, whose helpers read the value from getopt's global optarg, so they work only between
 * one getopt_long call and the next. What depends on several options waits until the loop ends,
 * because options may come in any order: the default quota, the dates, the roster and extensions
 * files, and which commands go together. The dates are settled before those files are loaded, and
 * the operands, found from optind on, are taken last.
 */
#include "server/options.h"

#include "protocol/message.h"
#include "protocol/services.h"
#include "server/local_time.h"
#include "server/printable.h"
#include "server/report.h"
#include "server/store/extensions.h"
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
#include <unistd.h>

constexpr long PORT_MAX = 65535;
// Bounds of -n: beyond this the machine's process table, not the server, is the limit.
constexpr long MAX_SESSIONS_LIMIT = 100000;
// Bounds of -t, -a, -i and -g: one week.
constexpr long SECONDS_LIMIT = 7L * 24 * 3600;
// The decimals a number of seconds may have: its unit is the millisecond.
constexpr int SECONDS_DECIMALS = 3;
constexpr long MILLISECONDS_PER_SECOND = 1000;

// The codes getopt_long gives for the long options, outside the letters.
enum LongOption {
    // Starts above every value an unsigned char can have, so no long option's code collides with a
    // letter; option_name tells the two kinds apart by comparing with this first code.
    LISTING_OPTION = 256,
    HELP_OPTION,
    VERSION_OPTION,
    EXPORT_OPTION,
    ON_TIME_OPTION,
    FORMAT_OPTION,
    MISSING_OPTION,
    PUBLIC_KEY_OPTION,
    RECEIPT_OPTION,
    CHAIN_OPTION,
    CHECKING_OPTION,
    CHECK_CPU_OPTION,
    CHECK_WALL_OPTION,
    CHECK_MEMORY_OPTION,
    CHECK_PROCESSES_OPTION,
    CHECK_OUTPUT_OPTION,
    CHECKS_AT_ONCE_OPTION,
    CERTIFICATE_OPTION,
    FIRST_COME_OPTION,
    ISSUING_OPTION,
    CODE_DAYS_OPTION,
    PAUSE_OPTION,
    PAUSE_MOST_OPTION,
    ADDRESS_PAUSE_OPTION,
    ACCOUNTS_OPTION,
};
// Bounds of --vigencia: a year.
constexpr long CODE_DAYS_LIMIT = 366;
// Bounds of --comprobacion-procesos and --comprobaciones.
constexpr long CHECK_PROCESSES_LIMIT = 4096;
constexpr long CHECKS_AT_ONCE_LIMIT = 1024;
// -x's words: the program, then its arguments, split at each space.
constexpr long CHECK_WORDS_MAX = 64;

// Bounds of -u: an hour's new identifiers from one address.
constexpr long NEW_IDENTIFIERS_LIMIT = 1000000;
constexpr int PERCENT_MAX = 100;

// The colon after each letter means that it takes a value, so optarg is set whenever take_option
// gets a letter.
constexpr const char* SHORT_OPTIONS = "p:l:d:n:A:t:a:i:g:r:f:F:e:m:q:k:u:s:G:T:x:X:c:K:";
// The null flag field makes getopt_long return the code in the last field. The all-zero entry ends
// the table, and option_name walks the same table to get from a code back to its name.
constexpr struct option LONG_OPTIONS[] = {
    {"lista", no_argument, nullptr, LISTING_OPTION},
    {"comprobar", no_argument, nullptr, CHECKING_OPTION},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"exportar", required_argument, nullptr, EXPORT_OPTION},
    {"a-tiempo", no_argument, nullptr, ON_TIME_OPTION},
    {"formato", required_argument, nullptr, FORMAT_OPTION},
    {"sin-entrega", no_argument, nullptr, MISSING_OPTION},
    {"clave-publica", no_argument, nullptr, PUBLIC_KEY_OPTION},
    {"verificar", required_argument, nullptr, RECEIPT_OPTION},
    {"verificar-cadena", required_argument, nullptr, CHAIN_OPTION},
    {"comprobacion-cpu", required_argument, nullptr, CHECK_CPU_OPTION},
    {"comprobacion-tiempo", required_argument, nullptr, CHECK_WALL_OPTION},
    {"comprobacion-memoria", required_argument, nullptr, CHECK_MEMORY_OPTION},
    {"comprobacion-procesos", required_argument, nullptr, CHECK_PROCESSES_OPTION},
    {"comprobacion-salida", required_argument, nullptr, CHECK_OUTPUT_OPTION},
    {"comprobaciones", required_argument, nullptr, CHECKS_AT_ONCE_OPTION},
    {"certificado", required_argument, nullptr, CERTIFICATE_OPTION},
    {"libre", no_argument, nullptr, FIRST_COME_OPTION},
    {"altas", no_argument, nullptr, ISSUING_OPTION},
    {"vigencia", required_argument, nullptr, CODE_DAYS_OPTION},
    {"pausa", required_argument, nullptr, PAUSE_OPTION},
    {"pausa-maxima", required_argument, nullptr, PAUSE_MOST_OPTION},
    {"pausa-direccion", required_argument, nullptr, ADDRESS_PAUSE_OPTION},
    {"cuentas", required_argument, nullptr, ACCOUNTS_OPTION},
    {nullptr, 0, nullptr, 0},
};

// The usage text: how the server is called, then every option with its default on a line.
constexpr const char* USAGE_TEXT =
    "Uso: %s [--comprobar] [opcion...] fichero...\n"
    "     %s [-d carpeta] [-r lista] --lista [--sin-entrega] [fichero...]\n"
    "     %s [-d carpeta] --exportar destino [--a-tiempo] [--formato carpeta|tar]\n"
    "     %s [-d carpeta] --clave-publica | --verificar justificante | --verificar-cadena id\n"
    "     %s -d carpeta -r lista [--vigencia dias] [--cuentas carpeta] --altas [id...]\n"
    "     %s --certificado carpeta nombre...\n"
    "     %s --help | --version\n"
    "Opciones:\n"
    "  -p puerto           puerto o servicio en el que escucha (7000, el de vesk)\n"
    "  -l direccion        direccion IPv4 en la que escucha (127.0.0.1)\n"
    "  -d carpeta          carpeta de las entregas (entregas)\n"
    "  -n sesiones         sesiones a la vez (64)\n"
    "  -A sesiones         sesiones sin identificar a la vez desde una direccion (8)\n"
    "  -t segundos         duracion maxima de una sesion (900)\n"
    "  -a segundos         tiempo para dar el identificador y el password (60)\n"
    "  -i segundos         espera maxima de cada respuesta del alumno (300)\n"
    "  -g segundos         margen de las sesiones en curso al parar (30)\n"
    "  -r lista            fichero con los identificadores que pueden entregar (cualquiera)\n"
    "  -f fecha            fin del plazo, como 2027-01-15T23:59 (sin plazo)\n"
    "  -F fecha            hasta cuando se admiten entregas fuera de plazo (hasta -f)\n"
    "  -e prorrogas        fichero de plazos propios: ID fecha [fecha_limite] (ninguno)\n"
    "  -m bytes            tamano maximo de cada fichero, con K, M o G (64M)\n"
    "  -q bytes            espacio de un identificador en sus versiones (8 veces -m; 0: sin "
    "limite)\n"
    "  -k versiones        versiones que se guardan de cada identificador (todas)\n"
    "  -u identificadores  identificadores nuevos por direccion y hora sin -r (20)\n"
    "  -s espacio          espacio libre que se reserva, bytes o 5%% (el menor de 1G y 5%%; 0: "
    "nada)\n"
    "  -c certificado      certificado PEM del servidor: todas las conexiones cifradas (ninguno)\n"
    "  -K clave            clave privada PEM del certificado de -c\n"
    "  -G grupo            grupo del profesorado, que puede leer las entregas (ninguno)\n"
    "  -T titulo           titulo de la practica, en la bienvenida y el justificante (ninguno)\n"
    "  -x \"programa args\"  comprobacion de cada entrega antes de guardarla (ninguna)\n"
    "  -X rechazar|avisar  si una comprobacion fallida rechaza la entrega o solo se anota "
    "(avisar)\n"
    "  --comprobacion-cpu segundos       CPU de cada comprobacion (10)\n"
    "  --comprobacion-tiempo segundos    duracion de cada comprobacion (30)\n"
    "  --comprobacion-memoria bytes      memoria de cada comprobacion (512M)\n"
    "  --comprobacion-procesos procesos  procesos de cada comprobacion (64)\n"
    "  --comprobacion-salida bytes       salida de cada comprobacion (16M)\n"
    "  --comprobaciones numero           comprobaciones a la vez (tantas como nucleos)\n"
    "  --libre             con -r, sin codigos de alta: el primero que llega pone el password\n"
    "  --vigencia dias     dias que vale un codigo de alta (14)\n"
    "  --pausa segundos    espera tras 5 fallos seguidos de un identificador, doble cada vez (1)\n"
    "  --pausa-maxima segundos    la espera mas larga de un identificador (50)\n"
    "  --pausa-direccion segundos la espera entre intentos de una direccion con 20 fallos (4)\n"
    "  --cuentas carpeta   passwords y codigos compartidos por los servidores del curso (ninguna)\n"
    "  --altas [id...]     da codigos de alta a la lista (o a los id, que se restablecen) y "
    "termina\n"
    "  --comprobar         dice lo que haria el servidor con estas opciones y termina\n"
    "  --lista             escribe la ultima version de cada identificador y termina\n"
    "  --sin-entrega       con --lista, solo los identificadores que no han entregado nada\n"
    "  --exportar destino  copia la ultima version de cada identificador a destino y termina\n"
    "  --a-tiempo          con --exportar, la ultima version entregada dentro del plazo\n"
    "  --formato formato   con --exportar, una carpeta (carpeta) o un archivo tar (tar)\n"
    "  --clave-publica     escribe la clave publica con la que se comprueban los justificantes\n"
    "  --verificar fichero dice si el justificante es autentico y si su version sigue igual\n"
    "  --verificar-cadena id  dice si las versiones de id siguen como se guardaron\n"
    "  --certificado carpeta  crea en carpeta una clave y un certificado para los nombres dados\n"
    "  --help              escribe este texto y termina\n"
    "  --version           escribe la version del servidor y termina\n";

// Returns -1 after printing the usage text for program on standard error.
static int refuse_usage(const char* program) {
    // USAGE_TEXT has seven %s, one for each form of the call, so program is passed seven times; a
    // new form needs one more here and in the printf of HELP_OPTION. As it is a printf format, a
    // literal percent sign in it is written %%.
    fprintf(stderr, USAGE_TEXT, program, program, program, program, program, program, program);
    return -1;
}

// Returns true when text may be an assignment's title: 1 to TITLE_MAX bytes that printable would
// show as they are (but for a backslash).
static bool valid_title(const char* text) {
    // The limit counts bytes and not characters: an accented letter in UTF-8 uses two of them.
    size_t length = strlen(text);
    return length > 0 && length <= TITLE_MAX && printable_again(text) == text;
}

// Reads text as a whole decimal number from low to high into value. Returns 0, or -1 when it
// is not one or lies outside the range.
static int parse_number(const char* text, long low, long high, long* value) {
    // strtol would skip leading spaces and take a sign, so asking for a digit first refuses " 7",
    // "+7", "-7" and the empty text. The cast is needed because isdigit is undefined for a
    // negative char.
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    // The test of *end refuses text after the digits, as in "12a". The caller's value is written
    // only once all the tests have passed.
    if (errno != 0 || *end != '\0' || number < low || number > high)
        return -1;
    *value = number;
    return 0;
}

// Returns the port that text names: a number from 0 to 65535 or a service of the built-in
// table; -1 when it names neither.
static int parse_port(const char* text) {
    // The first character decides: text that begins with a digit is read as a number only, so
    // "70000" gives -1 and is not looked up as a service.
    long number = 0;
    if (isdigit(static_cast<unsigned char>(text[0])))
        return parse_number(text, 0, PORT_MAX, &number) == 0 ? static_cast<int>(number) : -1;
    return service_table_port(text);
}

// Returns the option's name for its messages: the letter, or the long option's name.
static std::string option_name(int letter) {
    // Codes below LISTING_OPTION are the short option's own character, so they need no table.
    if (letter < LISTING_OPTION)
        return std::string("-") + static_cast<char>(letter);
    // The table's closing entry has a null name, but its code is 0 and only codes from
    // LISTING_OPTION up get here, so that name is not read.
    for (const struct option& entry : LONG_OPTIONS)
        if (entry.val == letter)
            return std::string("--") + entry.name;
    return "?";
}

// Returns -1 after saying that the value text of the option letter (or long option's code) is
// not valid and why.
static int refuse_value(const char* program, int letter, const char* text, const char* why) {
    // The line that says which value is wrong goes first and the usage text after it. The result
    // is -1 in every case, so callers can return this call directly.
    fprintf(stderr, "%s: valor no valido para %s: \"%s\" (%s)\n", program,
            option_name(letter).c_str(), text, why);
    return refuse_usage(program);
}

// Reads the value of a counting option (-n, -A, -k, -u) into value. Returns 0, or -1 after saying
// why it is refused.
static int parse_count(const char* program, int letter, long high, int* value) {
    // The number is read as a long and then narrowed to int, so high must not exceed INT_MAX; the
    // largest that callers pass is INT_MAX itself, for -k. Zero is refused for every counting
    // option.
    long number = 0;
    if (parse_number(optarg, 1, high, &number) < 0) {
        std::string why = "un numero entero de 1 a " + std::to_string(high);
        return refuse_value(program, letter, optarg, why.c_str());
    }
    *value = static_cast<int>(number);
    return 0;
}

// Reads seconds with up to three decimals after a point and gives -1 ms for anything else, zero
// and more than a week included. For "2.5", whole is 2 and the one decimal gives 5, which is
// scaled to 500, so the result is 2500 ms.
std::chrono::milliseconds parse_seconds(const char* text) {
    constexpr std::chrono::milliseconds none{-1};
    // A digit is needed before the point, so ".5" is refused and "0.5" is taken.
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return none;
    errno = 0;
    char* end = nullptr;
    long whole = strtol(text, &end, 10);
    // The range is checked before the conversion to milliseconds below, so the multiplication by
    // 1000 cannot overflow.
    if (errno != 0 || whole > SECONDS_LIMIT)
        return none;
    long thousandths = 0;
    if (*end == '.') {
        int decimals = 0;
        // Stops after three decimals even if more follow. In "1.2345" end is left on the 5, and
        // the final test refuses the text instead of rounding it.
        for (++end; isdigit(static_cast<unsigned char>(*end)) && decimals < SECONDS_DECIMALS;
             ++end, ++decimals)
            thousandths = thousandths * 10 + (*end - '0');
        // A point with no digit after it, as in "3.", is not a number of seconds.
        if (decimals == 0)
            return none;
        // Brings the decimals to thousandths: ".5" has been read as 5 and needs two more zeros,
        // ".05" as 5 with two decimals and needs one.
        for (; decimals < SECONDS_DECIMALS; ++decimals)
            thousandths *= 10;
    }
    auto duration = std::chrono::seconds(whole) + std::chrono::milliseconds(thousandths);
    // The limit is tested again with the decimals added: "604800" is exactly a week and passes,
    // while "604800.001" passes the first test and is refused here. "0" and "0.000" are refused
    // here too.
    if (*end != '\0' || duration.count() <= 0 || duration > std::chrono::seconds(SECONDS_LIMIT))
        return none;
    return duration;
}

// Writes a duration in the form that parse_seconds reads, with no more decimals than it needs:
// 30000 ms gives "30", 2500 ms gives "2.5" and 1050 ms gives "1.05".
std::string seconds_text(std::chrono::milliseconds duration) {
    long long count = duration.count();
    std::string text = std::to_string(count / MILLISECONDS_PER_SECOND);
    long long thousandths = count % MILLISECONDS_PER_SECOND;
    if (thousandths == 0)
        return text;
    char fraction[32];
    // The padding to three digits keeps the zeros just after the point: 50 thousandths must become
    // ".050", since ".50" would be ten times as much.
    snprintf(fraction, sizeof fraction, ".%0*lld", SECONDS_DECIMALS, thousandths);
    text += fraction;
    // The loop stops inside the fraction, because a fraction of zero has already returned and so
    // at least one digit here is not 0.
    while (text.back() == '0')
        text.pop_back();
    return text;
}

// Reads the value of a duration option (-t, -a, -i, -g, --pausa...) into value. Returns 0, or -1
// after saying why it is refused.
static int take_seconds(const char* program, int letter, std::chrono::milliseconds* value) {
    *value = parse_seconds(optarg);
    // A negative count can only be the mark of refusal, since parse_seconds gives no zero or
    // negative duration for a text it accepts.
    if (value->count() < 0) {
        std::string why = "un numero de segundos de 0.001 a " + std::to_string(SECONDS_LIMIT) +
                          ", con hasta tres decimales";
        return refuse_value(program, letter, optarg, why.c_str());
    }
    return 0;
}

// Reads a number of bytes with an optional K, M or G in either case, as powers of 1024: "64M" is
// 64 shifted left by 20, or 67108864. Returns -1 for anything else. Zero is refused as well, so
// the options that give "0" a meaning, -q and -s, must test for it before they call this.
int64_t parse_size(const char* text) {
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    int shift = 0;
    // Only the first character after the digits is looked at here. An overflow that strtoll
    // reported is left for the last test, which still finds it in errno.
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
    // Steps over the unit so that the next test can ask for the end of the text: "64M" passes and
    // "64MB" does not.
    if (shift > 0)
        ++end;
    // Comparing with the maximum shifted right finds an overflow before the shift is made. With G,
    // for example, the largest value accepted is 8589934591.
    if (*end != '\0' || errno != 0 || value < 1 || value > (LLONG_MAX >> shift))
        return -1;
    return static_cast<int64_t>(value) << shift;
}

// Failure is -1, and take_option refuses any negative result, so a date that falls before 1970 is
// refused like one that cannot be read.
time_t parse_deadline(const char* text) {
    time_t when = 0;
    return parse_date_time(text, &when) == 0 ? when : -1;
}

// A floor is given in bytes or as a percentage, and the field that does not apply is set to -1:
// "1G" gives {1073741824, -1}, "5%" gives {-1, 5} and "0" gives {0, -1}, which reserves nothing.
// On failure the caller's floor stays as it was.
int parse_space_floor(const char* text, SpaceFloor* floor) {
    if (strcmp(text, "0") == 0) {
        *floor = {0, -1};
        return 0;
    }
    size_t length = strlen(text);
    // A lone "%" has no number before it; it goes on to parse_size, which refuses it because it
    // does not begin with a digit.
    if (length > 1 && text[length - 1] == '%') {
        long percent = 0;
        std::string number(text, length - 1);
        // Whole percentages only, from 0 to 100: "2.5%" is refused, and "0%" is accepted and
        // reserves nothing.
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

// Turns a floor into bytes for a file system of total bytes. With both fields set the smaller
// amount wins, and with neither the result is 0. For 5% of 1050 bytes the share is 10 * 5 from the
// whole hundreds plus 50 * 5 / 100 = 2 from the rest, 52 in all, rounded down.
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

// Reads -x's text into check: the program and its arguments, split at each space. Returns 0, or
// -1 after saying why it is refused.
static int take_check(const char* program, int letter, std::vector<std::string>* check) {
    // A second -x replaces the check given by the first instead of adding words to it.
    check->clear();
    std::string word;
    // The loop has no condition because the closing null must go through the body as well: it ends
    // the last word just as a space does, and only then breaks out.
    for (const char* c = optarg;; ++c) {
        if (*c == ' ' || *c == '\0') {
            // Spaces in a row, or at either end, leave an empty word, which is dropped: "a  -b"
            // gives "a" and "-b". Quotes have no special meaning, so an argument cannot contain a
            // space.
            if (!word.empty())
                check->push_back(word);
            word.clear();
            if (*c == '\0')
                break;
        } else {
            word += *c;
        }
    }
    // Text that is empty or only spaces leaves no words, and so no program to run.
    if (check->empty() || static_cast<long>(check->size()) > CHECK_WORDS_MAX) {
        std::string why = "un programa y sus argumentos separados por espacios, " +
                          std::to_string(CHECK_WORDS_MAX) + " palabras como mucho";
        return refuse_value(program, letter, optarg, why.c_str());
    }
    return 0;
}

// Takes the value of one of the check's options into options. Returns 0, or -1 after saying
// what is wrong.
static int take_check_option(const char* program, int letter, ServerOptions* options) {
    CheckLimits& limits = options->check_limits;
    switch (letter) {
    case 'x':
        return take_check(program, letter, &options->check);
    case 'X':
        if (strcmp(optarg, "rechazar") != 0 && strcmp(optarg, "avisar") != 0)
            return refuse_value(program, letter, optarg, "rechazar o avisar");
        options->check_refuses = strcmp(optarg, "rechazar") == 0;
        return 0;
    case CHECK_CPU_OPTION:
        return take_seconds(program, letter, &limits.cpu);
    case CHECK_WALL_OPTION:
        return take_seconds(program, letter, &limits.wall);
    case CHECK_MEMORY_OPTION:
        return take_size(program, letter, &limits.memory);
    case CHECK_PROCESSES_OPTION:
        return parse_count(program, letter, CHECK_PROCESSES_LIMIT, &limits.processes);
    case CHECK_OUTPUT_OPTION:
        return take_size(program, letter, &limits.output);
    // Stands for CHECKS_AT_ONCE_OPTION, the one code left of those that take_option sends here. A
    // new check option needs a case of its own in both switches, or its value would be stored as
    // this count.
    default:
        return parse_count(program, letter, CHECKS_AT_ONCE_LIMIT, &options->checks_at_once);
    }
}

// Returns 0 when every requested file has a name of its own to be stored under, or -1 after
// saying which one has none or repeats another's.
static int check_stored_names(const std::vector<const char*>& files) {
    // Each file is compared with those before it, so every pair is tested once and the message
    // names the earlier file first. What must differ is the result of stored_name, not the path as
    // it was typed.
    for (size_t i = 0; i < files.size(); ++i) {
        std::string name = stored_name(files[i]);
        bool control = false;
        // The cast keeps the bytes of UTF-8 letters, which are negative where char is signed, from
        // counting as control characters.
        for (char c : name)
            control = control || static_cast<unsigned char>(c) < ' ' || c == 0x7f;
        // The client takes names shorter than its line buffer only; the manifest's own names
        // and control characters cannot name a stored file.
        if (name.empty() || strlen(files[i]) >= LINE_BUFFER_SIZE || control || name == SUMS_FILE ||
            name == RECORD_FILE || name == CHECK_FILE) {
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
    // Each case stores its value at once, so when an option is repeated the last one wins. Only
    // the value itself is judged here; whether options go together is decided after the loop, when
    // all of them are known.
    switch (letter) {
    case 'p':
        options->port = parse_port(optarg);
        if (options->port < 0)
            return refuse_value(program, letter, optarg,
                                "un numero de 0 a 65535 o un servicio como vesk");
        return 0;
    case 'l': {
        struct in_addr address {};
        // inet_pton takes only the dotted form with four numbers, so a host name is refused. The
        // address stays in network byte order, as inet_pton leaves it.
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
    case 'A':
        return parse_count(program, letter, MAX_SESSIONS_LIMIT, &options->unsigned_per_address);
    case 't':
        return take_seconds(program, letter, &options->session_limit);
    case 'a':
        return take_seconds(program, letter, &options->signin_limit);
    case 'i':
        return take_seconds(program, letter, &options->answer_limit);
    case 'g':
        return take_seconds(program, letter, &options->stop_grace);
    // This and the other path options keep a pointer into argv, not a copy, so argv must outlive
    // the options. Null means that the option was not given, which the later checks rely on.
    case 'r':
        options->roster_path = optarg;
        return 0;
    case 'f':
    case 'F': {
        // Both dates are read in the same way. Their order is not compared here, because -F may
        // come before -f; check_deadlines does it.
        time_t* date = letter == 'f' ? &options->course.due : &options->course.cutoff;
        *date = parse_deadline(optarg);
        if (*date < 0)
            return refuse_value(program, letter, optarg,
                                "una fecha y hora como 2027-01-15T23:59, local o con su zona "
                                "(2027-01-15T23:59+01:00)");
        return 0;
    }
    case 'e':
        options->extensions_path = optarg;
        return 0;
    case 'm':
        return take_size(program, letter, &options->file_max);
    case 'q':
        // 0: the staff ask for no quota at all.
        if (strcmp(optarg, "0") == 0) {
            // This has to come before take_size, which refuses zero. It also counts as a quota
            // given, so parse_server_options does not replace it with the default.
            options->quota = 0;
            return 0;
        }
        return take_size(program, letter, &options->quota);
    case 'k':
        // The count has no limit of its own beyond what an int holds.
        return parse_count(program, letter, INT_MAX, &options->keep);
    case 'u':
        return parse_count(program, letter, NEW_IDENTIFIERS_LIMIT, &options->new_identifiers);
    case 's':
        if (parse_space_floor(optarg, &options->space_floor) < 0)
            return refuse_value(program, letter, optarg,
                                "un numero de bytes, con K, M o G si se quiere, o un porcentaje "
                                "del disco como 10%");
        return 0;
    case 'G':
        if (optarg[0] == '\0')
            return refuse_value(program, letter, optarg, "el nombre de un grupo");
        options->staff_group = optarg;
        return 0;
    case 'T':
        if (!valid_title(optarg))
            return refuse_value(program, letter, optarg,
                                "un texto de hasta 120 bytes en UTF-8 sin caracteres de control ni "
                                "invisibles");
        options->title = optarg;
        return 0;
    case 'c':
        options->certificate_file = optarg;
        return 0;
    case 'K':
        options->key_file = optarg;
        return 0;
    case LISTING_OPTION:
        options->listing = true;
        return 0;
    case CHECKING_OPTION:
        options->checking = true;
        return 0;
    case EXPORT_OPTION:
        if (optarg[0] == '\0')
            return refuse_value(program, letter, optarg, "el nombre de una carpeta o un archivo");
        options->export_request.destination = optarg;
        options->exporting = true;
        return 0;
    case PUBLIC_KEY_OPTION:
        options->public_key = true;
        return 0;
    case RECEIPT_OPTION:
        options->receipt = optarg;
        return 0;
    case CHAIN_OPTION:
        if (!valid_identifier(optarg, static_cast<int>(strlen(optarg))))
            return refuse_value(program, letter, optarg, "un identificador: letras y cifras");
        options->chain = optarg;
        return 0;
    case MISSING_OPTION:
        options->missing_only = true;
        return 0;
    case ON_TIME_OPTION:
        options->export_request.on_time = true;
        return 0;
    case FORMAT_OPTION:
        if (strcmp(optarg, "carpeta") == 0)
            options->export_request.format = ExportFormat::FOLDER;
        else if (strcmp(optarg, "tar") == 0)
            options->export_request.format = ExportFormat::TAR;
        else
            return refuse_value(program, letter, optarg, "carpeta o tar");
        return 0;
    case HELP_OPTION:
        printf(USAGE_TEXT, program, program, program, program, program, program, program);
        // Makes parse_server_options stop at this option, so those after it are not read and no
        // course file is loaded.
        options->answered = true;
        return 0;
    case VERSION_OPTION:
        printf("Ondrevia(servidor) %s\n", SERVER_VERSION);
        options->answered = true;
        return 0;
    case 'x':
    case 'X':
    case CHECK_CPU_OPTION:
    case CHECK_WALL_OPTION:
    case CHECK_MEMORY_OPTION:
    case CHECK_PROCESSES_OPTION:
    case CHECK_OUTPUT_OPTION:
    case CHECKS_AT_ONCE_OPTION:
        return take_check_option(program, letter, options);
    case CERTIFICATE_OPTION:
        options->certificate_folder = optarg;
        return 0;
    case FIRST_COME_OPTION:
        options->first_come = true;
        return 0;
    case ISSUING_OPTION:
        options->issuing = true;
        return 0;
    case PAUSE_OPTION:
        return take_seconds(program, letter, &options->pauses.first);
    case PAUSE_MOST_OPTION:
        return take_seconds(program, letter, &options->pauses.identifier_most);
    case ADDRESS_PAUSE_OPTION:
        return take_seconds(program, letter, &options->pauses.address_most);
    case ACCOUNTS_OPTION:
        if (optarg[0] == '\0')
            return refuse_value(program, letter, optarg, "el nombre de una carpeta");
        options->accounts = optarg;
        return 0;
    case CODE_DAYS_OPTION: {
        long days = 0;
        if (parse_number(optarg, 1, CODE_DAYS_LIMIT, &days) < 0) {
            std::string why = "un numero de dias de 1 a " + std::to_string(CODE_DAYS_LIMIT);
            return refuse_value(program, letter, optarg, why.c_str());
        }
        options->code_days = static_cast<int>(days);
        return 0;
    }
    // getopt_long gives '?' for an unknown option or a missing value and has already printed what
    // was wrong, so only the usage text is left to add.
    default:
        return refuse_usage(program);
    }
}

// Counts how many staff commands were asked for: each flag adds 0 or 1, and a command that carries
// a value counts when its pointer is set. Neither --comprobar nor --certificado is counted. A new
// command must be added here, or it could be combined with the others.
int staff_commands(const ServerOptions& options) {
    return options.listing + options.exporting + options.public_key + (options.receipt != nullptr) +
           (options.chain != nullptr) + options.issuing;
}

// Checks that the course's dates go together, and makes the cutoff the due date when -F is not
// given. Returns 0, or -1 after saying what is wrong.
static int check_deadlines(const char* program, ServerOptions* options) {
    Deadlines& course = options->course;
    const char* wrong = nullptr;
    // A date of 0 means that it was not given. Equal dates pass all three tests and simply leave
    // no time for late deliveries.
    if (course.cutoff > 0 && course.due == 0)
        wrong = "-F es el final de las entregas fuera de plazo, que empiezan en -f: falta -f";
    else if (course.cutoff > 0 && course.cutoff < course.due)
        wrong = "la fecha de -F es anterior a la de -f";
    else if (options->extensions_path != nullptr && course.due == 0)
        wrong = "las prorrogas (-e) cambian el plazo del curso: falta -f";
    if (wrong != nullptr) {
        fprintf(stderr, "%s: %s\n", program, wrong);
        return refuse_usage(program);
    }
    // After this the cutoff can be used without asking whether -F was given. With neither date
    // both stay 0, which means no deadline.
    if (course.cutoff == 0)
        course.cutoff = course.due;
    return 0;
}

// Loads the roster and the extensions, if they were asked for, into local lists and moves them
// into options only when both have been read, so a failure leaves the earlier lists in place. The
// course's dates must already have gone through check_deadlines, since the extensions and the last
// cutoff are worked out from them.
int load_course_files(ServerOptions* options, std::string* error) {
    std::vector<std::string> roster;
    std::vector<Extension> extensions;
    // The first failure ends the test, so error is about the roster if that fails and the
    // extensions are then not read.
    if ((options->roster_path != nullptr &&
         load_roster(options->roster_path, &roster, error) < 0) ||
        (options->extensions_path != nullptr &&
         load_extensions(options->extensions_path, options->course, &extensions, error) < 0))
        return -1;
    options->roster = std::move(roster);
    options->extensions = std::move(extensions);
    // Must come after the move above, because it reads the new extensions from options.
    options->last_cutoff = latest_cutoff(options->course, options->extensions);
    return 0;
}

// Takes the identifiers named after --altas, each of which must be on the roster that -r gave.
// Returns 0, or -1 after saying what is wrong.
static int take_issued(const char* program, int argc, char** argv, ServerOptions* options) {
    // Relies on load_course_files having filled the roster, which is why parse_server_options gets
    // here only after that call.
    if (!roster_given(*options)) {
        fprintf(stderr, "%s: --altas necesita la lista del curso (-r)\n", program);
        return refuse_usage(program);
    }
    // getopt_long leaves optind at the first argument that is not an option. With no identifiers
    // the loop does nothing and issued stays empty, the case that the usage text describes as the
    // whole roster.
    for (int i = optind; i < argc; ++i) {
        if (find_on_roster(options->roster, argv[i]) == nullptr) {
            fprintf(stderr, "%s: %s no esta en la lista del curso\n", program, argv[i]);
            return -1;
        }
        options->issued.emplace_back(argv[i]);
    }
    return 0;
}

// Returns 0 when the options can be used, 1 when --help or --version has already been answered and
// there is nothing more to do, and -1 when something was refused and reported. The caller must
// pass options with their defaults set, since only the options given are overwritten and file_max
// is used here even without -m.
int parse_server_options(int argc, char** argv, ServerOptions* options) {
    const char* program = argc > 0 ? argv[0] : "ondrevia-server";
    int letter;
    bool quota_given = false;
    // sysconf gives -1 when it cannot tell, which the clamp turns into 1; more than 1024 cores
    // become 1024. It is set before the loop so that --comprobaciones can replace it.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    options->checks_at_once = static_cast<int>(std::clamp(cores, 1L, CHECKS_AT_ONCE_LIMIT));
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        if (take_option(program, letter, options) < 0)
            return -1;
        // The text may still be in stdout's buffer, so it is flushed here: a write that fails, on
        // a full disk for example, gives -1 and not 1.
        if (options->answered)
            return fflush(stdout) == 0 && !ferror(stdout) ? 1 : -1;
        // A flag is needed because the quota's value cannot show whether it was given: 0 is a
        // valid choice.
        quota_given = quota_given || letter == 'q';
    }
    // Worked out after the loop because it depends on -m, wherever that stands: by the factor of 8
    // in the usage text, files of 64M give 512M. A file_max too large to multiply gives the
    // largest quota instead of overflowing.
    if (!quota_given)
        options->quota = options->file_max > INT64_MAX / DEFAULT_QUOTA_FILES
                             ? INT64_MAX
                             : options->file_max * DEFAULT_QUOTA_FILES;
    // Goes before load_course_files, which needs the cutoff already filled in.
    if (check_deadlines(program, options) < 0)
        return -1;
    std::string error;
    if (load_course_files(options, &error) < 0) {
        // The message is passed as an argument and not as the format, because a percent sign in it
        // would be read as a conversion.
        report_server("%s", error.c_str());
        return -1;
    }
    // --a-tiempo and --formato say how to export, --sin-entrega how to list; alone they ask for
    // nothing. One staff's command at most, and none with --comprobar.
    bool export_detail =
        options->export_request.on_time || options->export_request.format != ExportFormat::FOLDER;
    // The two tests differ only when exactly one of the options is given; both or neither is fine.
    if ((options->certificate_file == nullptr) != (options->key_file == nullptr)) {
        fprintf(stderr, "%s: -c y -K van juntos: el certificado y su clave\n", program);
        return refuse_usage(program);
    }
    int commands = staff_commands(*options);
    // The format is compared with its plain value, so --formato carpeta counts the same as no
    // --formato, while tar without --exportar is refused.
    if (commands > 1 || (export_detail && !options->exporting) ||
        (options->missing_only && !options->listing) || (options->checking && commands > 0))
        return refuse_usage(program);
    // --altas takes the identifiers it issues codes for, the listing the course's files, which
    // its lines are checked against; the other staff's commands take none.
    if (options->issuing)
        return take_issued(program, argc, argv, options);
    // Covers --exportar, --clave-publica, --verificar and --verificar-cadena: their values came
    // with the option, so an operand left over is an error.
    if (commands == 1 && !options->listing)
        return optind == argc ? 0 : refuse_usage(program);
    // Running the server, --comprobar and --certificado need at least one operand; --lista may go
    // without.
    if (optind >= argc && !options->listing)
        return refuse_usage(program);
    // The entries point into argv, where getopt_long has moved the operands behind the options.
    options->files.assign(argv + optind, argv + argc);
    // The names that the certificate is for, not files.
    if (options->certificate_folder != nullptr)
        return 0;
    // Applies to the server, --comprobar and --lista alike; a listing with no files passes, as
    // there is nothing to compare.
    return check_stored_names(options->files);
}
