// bench_guessing: password guessing against a real server on 127.0.0.1, from many loopback
// addresses at once, beside a student who signs in with the right password. Prints one line of
// key=value figures.
//
// bench_guessing -p PORT -v IDENTIFIER -w PASSWORD [-c CONNECTIONS] [-a ADDRESSES] [-T SECONDS]
//                [-S SECONDS] [-o OTHERS] [-P PROBES]
// Attack (without -P): CONNECTIONS (64) guess in turn from ADDRESSES (16) sources 127.0.0.2 and
// up for SECONDS (120): with -o 0 all of them guess IDENTIFIER's password; with -o N each guesses
// its way through N other identifiers (o0 .. o{N-1}), so that the bound of an address is what
// holds. After -S seconds (30) the student, from 127.0.0.250, signs in as IDENTIFIER with
// PASSWORD. Figures: the checks the server answered, IDENTIFIER's and the busiest address's,
// their longest interval, the same extrapolated to the first hour, and the student's sign-in
// time.
// Probe (-P N): N rounds, each a wrong password for a registered identifier (IDENTIFIER followed
// by the round's quarter, so that none fails more than 4 times) then one for an identifier off
// the roster, interleaved, each from a source address of its own; figures: the median answer
// time of each and their ratio.
// Registration (-R FILE): signs in with each "ID<TAB>code" line of FILE (what --altas prints) and
// sets PASSWORD as its password.
#include "bench_server.h"
#include "student.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// The longest any one read or write waits.
constexpr int IO_TIMEOUT_SECONDS = 300;
// The student's source address, apart from every attacker's.
constexpr const char* STUDENT_ADDRESS = "127.0.0.250";
constexpr double SECONDS_PER_HOUR = 3600;

struct GuessingOptions {
    int port = -1;
    std::string victim;
    std::string password;
    int connections = 64;
    int addresses = 16;
    int seconds = 120;
    int student_after = 30;
    int others = 0;
    int probes = 0;
    std::string codes; // -R
};

// Returns the seconds since start.
static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Signs in as identifier from source with password, or with code and then setting password
// as its new one. Returns how it went.
static SignIn sign_in(int port, const std::string& source, const std::string& identifier,
                      const std::string& password, const std::string& code = "") {
    StudentScript script;
    script.identifier = identifier;
    script.password = password;
    script.code = code;
    return sign_in_student(port, source.c_str(), script, IO_TIMEOUT_SECONDS);
}

// Returns the median of values (which it sorts).
static double median(std::vector<double>* values) {
    if (values->empty())
        return 0;
    std::sort(values->begin(), values->end());
    return (*values)[values->size() / 2];
}

// The checks one key (an identifier, an address) had answered, by the second they came.
using Timeline = std::map<std::string, std::vector<double>>;

// Returns the first hour's checks of timeline, extrapolated from the run of seconds: those seen,
// then one each longest interval (between two checks in a row, the pause at its most) for the
// rest of the hour; 0 for a timeline without checks, which has nothing to extrapolate. Sets
// interval to that interval.
static double hourly(const std::vector<double>& timeline, double seconds, double* interval) {
    *interval = 0;
    if (timeline.empty())
        return 0;
    for (size_t i = 1; i < timeline.size(); ++i)
        *interval = std::max(*interval, timeline[i] - timeline[i - 1]);
    if (*interval <= 0)
        *interval = seconds;
    return static_cast<double>(timeline.size()) + (SECONDS_PER_HOUR - seconds) / *interval;
}

// Returns prefix followed by number in decimal (built by appending: gcc 12 sees a false overlap
// in "text" + std::to_string(n) once inlined at -O3).
static std::string numbered(const char* prefix, long number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

// Runs the attack and the student's sign-in. Returns 0.
static int attack(const GuessingOptions& options) {
    std::mutex mutex;
    Timeline identifiers, addresses;
    std::atomic<bool> over{false};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> attackers;
    for (int a = 0; a < options.connections; ++a)
        attackers.emplace_back([&, a] {
            std::string source = "127.0.0." + std::to_string(2 + a % options.addresses);
            for (int guess = 0; !over; ++guess) {
                std::string identifier = options.others == 0
                                             ? options.victim
                                             : numbered("o", (a * 7919 + guess) % options.others);
                SignIn got = sign_in(options.port, source, identifier,
                                     numbered("g", a) + numbered("x", guess));
                if (!got.answered || over)
                    continue;
                std::lock_guard<std::mutex> lock(mutex);
                identifiers[identifier].push_back(seconds_since(start));
                addresses[source].push_back(seconds_since(start));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(options.student_after));
    Clock::time_point typed = Clock::now();
    SignIn student = sign_in(options.port, STUDENT_ADDRESS, options.victim, options.password);
    double student_seconds = seconds_since(typed);
    auto end = start + std::chrono::seconds(options.seconds);
    std::this_thread::sleep_until(std::max(end, Clock::now()));
    double seconds = seconds_since(start);
    over = true;
    // The attackers still waiting for an answer see the server's stop.
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t checks = 0;
        for (const auto& [name, times] : addresses)
            checks += times.size();
        std::string busiest;
        for (const auto& [name, times] : addresses)
            if (busiest.empty() || times.size() > addresses[busiest].size())
                busiest = name;
        double victim_interval = 0, address_interval = 0;
        double victim_hour = hourly(identifiers[options.victim], seconds, &victim_interval);
        double address_hour = hourly(addresses[busiest], seconds, &address_interval);
        printf("seconds=%.0f checks=%zu victim_checks=%zu victim_longest_interval=%.1f "
               "victim_first_hour=%.0f busiest_address=%s address_checks=%zu "
               "address_longest_interval=%.2f address_first_hour=%.0f student_signed_in=%s "
               "student_seconds=%.2f\n",
               seconds, checks, identifiers[options.victim].size(), victim_interval, victim_hour,
               busiest.c_str(), addresses[busiest].size(), address_interval, address_hour,
               student.accepted ? "yes" : "no", student_seconds);
        fflush(stdout);
    }
    // The process ends without waiting for attackers held by the server.
    _exit(0);
}

// Registers every identifier of the codes file. Returns 0, or 1 when one failed.
static int register_all(const GuessingOptions& options) {
    std::ifstream lines(options.codes);
    std::string identifier, code;
    int failed = 0, done = 0;
    while (std::getline(lines, identifier, '\t') && std::getline(lines, code)) {
        if (sign_in(options.port, STUDENT_ADDRESS, identifier, options.password, code).accepted)
            ++done;
        else
            ++failed;
    }
    printf("registered=%d failed=%d\n", done, failed);
    return failed == 0 && done > 0 ? 0 : 1;
}

// Probes the victim and identifiers off the roster in turn. Returns 0.
static int probe(const GuessingOptions& options) {
    std::vector<double> known, unknown;
    for (int round = 0; round < options.probes; ++round) {
        // A source address of its own for each probe, so that no count slows any.
        std::string source =
            "127.0." + std::to_string(1 + round / 200) + "." + std::to_string(2 + round % 200);
        SignIn a = sign_in(options.port, source, options.victim + std::to_string(round / 4),
                           "mala" + std::to_string(round));
        SignIn b = sign_in(options.port, source, "nadie" + std::to_string(round), "mala");
        if (a.answered)
            known.push_back(a.after_password);
        if (b.answered)
            unknown.push_back(b.after_password);
    }
    double known_median = median(&known), unknown_median = median(&unknown);
    printf("probes=%zu/%zu registered_median_ms=%.2f unknown_median_ms=%.2f ratio=%.3f\n",
           known.size(), unknown.size(), known_median * 1000, unknown_median * 1000,
           unknown_median > 0 ? known_median / unknown_median : 0);
    return 0;
}

int main(int argc, char** argv) {
    GuessingOptions options;
    int letter;
    while ((letter = getopt(argc, argv, "p:v:w:c:a:T:S:o:P:R:")) != -1) {
        int count = letter == 'v' || letter == 'w' || letter == 'R' ? 0 : parse_count(optarg);
        switch (letter) {
        case 'p':
            options.port = count;
            break;
        case 'v':
            options.victim = optarg;
            break;
        case 'w':
            options.password = optarg;
            break;
        case 'c':
            options.connections = count;
            break;
        case 'a':
            options.addresses = count;
            break;
        case 'T':
            options.seconds = count;
            break;
        case 'S':
            options.student_after = count;
            break;
        case 'o':
            options.others = strcmp(optarg, "0") == 0 ? 0 : count;
            break;
        case 'P':
            options.probes = count;
            break;
        case 'R':
            options.codes = optarg;
            break;
        default:
            return 2;
        }
        if (count < 0 && !(letter == 'o' && options.others == 0)) {
            fprintf(stderr, "bench_guessing: valor no valido para -%c\n", letter);
            return 2;
        }
    }
    if (options.port > 0 && !options.codes.empty())
        return register_all(options);
    if (options.port < 0 || options.victim.empty()) {
        fprintf(stderr, "Uso: bench_guessing -p PUERTO -v IDENTIFICADOR -w PASSWORD [-c "
                        "CONEXIONES] [-a DIRECCIONES] [-T SEGUNDOS] [-S SEGUNDOS] [-o OTROS] "
                        "[-P SONDEOS]\n");
        return 2;
    }
    return options.probes > 0 ? probe(options) : attack(options);
}
