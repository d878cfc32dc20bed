// The server's command line:
// "[-p puerto] [-l direccion] [-d carpeta] [-n sesiones] [-A sesiones] [-t segundos]
//  [-a segundos] [-i segundos] [-g segundos] [-r lista] [-f fecha] [-F fecha] [-e prorrogas]
//  [-m bytes] [-q bytes] [-k versiones] [-u identificadores] [-s espacio] [-G grupo]
//  [-T titulo] [-c certificado -K clave] [-x "programa argumentos"] [-X rechazar|avisar]
//  [--comprobacion-cpu segundos] [--comprobacion-tiempo segundos] [--comprobacion-memoria bytes]
//  [--comprobacion-procesos procesos] [--comprobacion-salida bytes] [--comprobaciones numero]
//  [--libre] [--vigencia dias] [--pausa segundos] [--pausa-maxima segundos]
//  [--pausa-direccion segundos] [--cuentas carpeta] fichero...", the same with --comprobar,
// or "[-d carpeta] [-r lista] --lista [--sin-entrega] [fichero...]",
// or "[-d carpeta] --exportar destino [--a-tiempo] [--formato carpeta|tar]",
// or "[-d carpeta] --clave-publica | --verificar justificante | --verificar-cadena id",
// or "-d carpeta -r lista [--vigencia dias] [--cuentas carpeta] --altas [ID...]",
// or "--certificado carpeta nombre...".
#pragma once

#include "server/deadlines.h"
#include "server/store/export.h"
#include "server/store/extensions.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <vector>

// The port the server listens on when -p is not given: the service "vesk".
constexpr int DEFAULT_SERVER_PORT = 7000;
// The most sessions served at once when -n is not given.
constexpr int DEFAULT_MAX_SESSIONS = 64;
// The most sessions not yet signed in from one client address when -A is not given: a lab
// behind one address signs in many students at once.
constexpr int DEFAULT_UNSIGNED_PER_ADDRESS = 8;
// The longest a whole session may last when -t is not given.
constexpr std::chrono::milliseconds DEFAULT_SESSION_LIMIT = std::chrono::seconds(900);
// How long a session may take from its connection to its signing in (identifier and password)
// when -a is not given.
constexpr std::chrono::milliseconds DEFAULT_SIGNIN_LIMIT = std::chrono::seconds(60);
// The longest the server waits for any one answer or block when -i is not given.
constexpr std::chrono::milliseconds DEFAULT_ANSWER_LIMIT = std::chrono::seconds(300);
// How long running sessions may go on after a stop signal when -g is not given; a session's
// process that outlives its -t by as much is killed too.
constexpr std::chrono::milliseconds DEFAULT_STOP_GRACE = std::chrono::seconds(30);

// The longest title of an assignment (-T).
constexpr size_t TITLE_MAX = 120;

// The largest file accepted when -m is not given.
constexpr int64_t DEFAULT_FILE_MAX = 64LL << 20;
// When -q is not given, the quota is this many times the largest file.
constexpr int64_t DEFAULT_QUOTA_FILES = 8;
// The most new identifiers registered from one address in an hour, without a roster, when -u is
// not given.
constexpr int DEFAULT_NEW_IDENTIFIERS = 20;

// How many days an enrolment code lasts when --vigencia is not given.
constexpr int DEFAULT_CODE_DAYS = 14;

// The free space that registrations and hand-ins leave on the storage's file system: the
// smaller of a byte count and a percentage of the file system's size, each left out when
// negative. Without -s, the smaller of 1 GiB and 5 %.
struct SpaceFloor {
    int64_t bytes = 1LL << 30;
    int percent = 5;
};

// Returns the free bytes that floor keeps on a file system of total bytes.
int64_t floor_bytes(const SpaceFloor& floor, int64_t total);

// The limits of one run of the course's check (-x).
struct CheckLimits {
    std::chrono::milliseconds cpu = std::chrono::seconds(10);  // CPU time of each process
    std::chrono::milliseconds wall = std::chrono::seconds(30); // from its start to its end
    // The whole check's memory and processes at once, in its control group; without a group,
    // each process's address space and its user's processes.
    int64_t memory = 512LL << 20;
    int processes = 64;
    int64_t output = 16LL << 20; // its standard output and error together, read and thrown away
                                 // beyond what is shown
};

// The pauses that bound password guessing (see server/store/guesses.h): the first after the
// free failures, the most after an identifier's failure, the most between an address's checks.
struct GuessPauses {
    std::chrono::milliseconds first{std::chrono::seconds(1)};            // --pausa
    std::chrono::milliseconds identifier_most{std::chrono::seconds(50)}; // --pausa-maxima
    std::chrono::milliseconds address_most{std::chrono::seconds(4)};     // --pausa-direccion
};

// The server's certificate chain and private key in OpenSSL's binary form (DER), decoded as they
// are, without trying every text format: empty without TLS. The keeper alone holds the key; a
// session gets the chain, and asks the keeper for its handshake's signature.
struct TlsCredentials {
    std::string chain; // the chain's certificates one after another, the server's own first
    std::string key;   // the key in its type's own form: a secret, wiped once no longer needed
    int key_type = 0;  // the key's type, as OpenSSL numbers them (EVP_PKEY_EC, EVP_PKEY_RSA)
};

// What the command line chose.
struct ServerOptions {
    int port = DEFAULT_SERVER_PORT;             // 0: any free port, reported at start
    in_addr_t address = htonl(INADDR_LOOPBACK); // the IPv4 address listened on
    const char* address_text = "127.0.0.1";     // the same, as given
    const char* folder = "entregas";            // where submissions are kept
    int max_sessions = DEFAULT_MAX_SESSIONS;    // sessions served at once
    // -A: sessions not yet signed in from one client address at once.
    int unsigned_per_address = DEFAULT_UNSIGNED_PER_ADDRESS;
    // -t: the limit of a whole session; -a: of its signing in, from its connection; -i: of each
    // wait for the client; -g: how long sessions may go on after a stop.
    std::chrono::milliseconds session_limit = DEFAULT_SESSION_LIMIT;
    std::chrono::milliseconds signin_limit = DEFAULT_SIGNIN_LIMIT;
    std::chrono::milliseconds answer_limit = DEFAULT_ANSWER_LIMIT;
    std::chrono::milliseconds stop_grace = DEFAULT_STOP_GRACE;
    std::vector<const char*> files;        // the names asked of every client, in order
    const char* roster_path = nullptr;     // -r: the roster's file, whose identifiers alone hand in
    std::vector<std::string> roster;       // sorted, letter case aside
    Deadlines course;                      // -f, -F: the course's dates
    const char* extensions_path = nullptr; // -e: the students' own dates
    std::vector<Extension> extensions;     // sorted, letter case aside
    time_t last_cutoff = 0;              // the latest cutoff of the course's and every extension's
    int64_t file_max = DEFAULT_FILE_MAX; // -m: the largest file accepted
    // -q: the most bytes one identifier keeps in its versions; 0: no limit (the command line
    // gives DEFAULT_QUOTA_FILES times -m unless -q says otherwise).
    int64_t quota = 0;
    int keep = 0; // -k: the most versions kept per identifier; 0: all
    // -u: without a roster, the most new identifiers registered from one address in an hour.
    int new_identifiers = DEFAULT_NEW_IDENTIFIERS;
    SpaceFloor space_floor; // -s: the free space that is never taken
    // -G: the staff's group, which may read the submissions (never the passwords); null: none.
    const char* staff_group = nullptr;
    std::string title; // -T: the assignment's title, in the welcome and the receipt; empty: none
    // -x: the course's check, its program (made absolute at start-up) and its arguments; empty
    // when there is none.
    std::vector<std::string> check;
    bool check_refuses = false; // -X rechazar: a failed check refuses the hand-in
    CheckLimits check_limits;
    int checks_at_once = 1; // --comprobaciones: the most checks run at once (the cores' count)
    // -c and -K (both or neither): the files of the server's PEM certificate chain and private
    // key; with them every connection is TLS. Read at start into their binary form: the chain
    // goes to each session, the key stays with the keeper.
    const char* certificate_file = nullptr;
    const char* key_file = nullptr;
    TlsCredentials tls;
    bool listing = false;          // --lista: print the listing of the folder and end
    bool checking = false;         // --comprobar: say what the server would do and end
    bool missing_only = false;     // --sin-entrega: list only the identifiers without a version
    bool public_key = false;       // --clave-publica: print the receipts' public key and end
    const char* receipt = nullptr; // --verificar: check the receipt in this file and end
    const char* chain = nullptr;   // --verificar-cadena: check this identifier's chain and end
    bool answered = false;         // --help, --version: said on standard output; nothing more to do
    bool exporting = false;        // --exportar: export the versions for grading and end
    ExportRequest export_request;  // --exportar, --a-tiempo, --formato
    // --certificado: make a key and a self-signed certificate in this folder, for the names
    // given in place of the files, and end.
    const char* certificate_folder = nullptr;
    // --libre: with a roster, an identifier with neither password nor enrolment code takes the
    // password its first session sets, as without a roster.
    bool first_come = false;
    // In a session, which knows no roster: the keeper asks every identifier for a password or an
    // enrolment code (codes_required of the keeper's options).
    bool codes_asked = false;
    bool issuing = false;              // --altas: issue enrolment codes and end
    std::vector<std::string> issued;   // the identifiers named after --altas; none: all due
    int code_days = DEFAULT_CODE_DAYS; // --vigencia: how many days a code lasts
    GuessPauses pauses;
    // --cuentas: the folder of the accounts (passwords, codes, failed checks, under its
    // .claves), shared by the servers of one course; none: the storage folder itself.
    const char* accounts = nullptr;
};

// Returns how many of the staff's commands (--lista, --exportar, --clave-publica, --verificar,
// --verificar-cadena) options ask for: one at most, which the server runs instead of serving.
int staff_commands(const ServerOptions& options);

// Returns true when options name a roster (-r): only its identifiers hand in.
inline bool roster_given(const ServerOptions& options) {
    return options.roster_path != nullptr;
}

// Returns true when options ask every identifier for a password or an enrolment code: a roster
// without --libre.
inline bool codes_required(const ServerOptions& options) {
    return roster_given(options) && !options.first_come;
}

// Returns the folder that holds the accounts' .claves: --cuentas, else the storage folder.
inline const char* accounts_root(const ServerOptions& options) {
    return options.accounts != nullptr ? options.accounts : options.folder;
}

// Parses the command line into options, printing what is wrong and the usage text on standard
// error when it is wrong. Returns 0; 1 when it asked for the help or the version, which are then
// printed on standard output; or -1 for a bad command line (or a help that could not be written).
int parse_server_options(int argc, char** argv, ServerOptions* options);

// Returns the byte count that text gives, a number with an optional K, M or G (powers of 1024),
// or -1 when it gives none from 1 up.
int64_t parse_size(const char* text);

// Reads the free space that text gives into floor: a byte count as parse_size takes it, 0 for
// none, or a whole percentage of the file system from 0 to 100 followed by "%". Returns 0, or -1
// when it gives none.
int parse_space_floor(const char* text, SpaceFloor* floor);

// Returns the duration that text gives as seconds, a whole number or one with up to three
// decimals after a point ("30", "0.5", "1.25"), or -1 ms when it gives none above 0 and up to
// one week.
std::chrono::milliseconds parse_seconds(const char* text);

// Returns duration as seconds for the student and the report: a whole number as such ("30"),
// a fraction without trailing zeros ("0.5").
std::string seconds_text(std::chrono::milliseconds duration);

// Returns the time that text gives as ISO 8601 date and time (2027-01-15T23:59, with optional
// seconds), local unless an offset from UTC follows ("Z", "+01:00"), or -1 when it is not one.
time_t parse_deadline(const char* text);

// Reads the files that the options name (the roster, the extensions) into options, whole or
// not at all. Returns 0, or -1 with error set to what is wrong, naming the file.
int load_course_files(ServerOptions* options, std::string* error);
