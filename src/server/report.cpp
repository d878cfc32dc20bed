#include "server/report.h"

#include "server/local_time.h"
#include "server/report_budget.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A report line is at most one atomic write to a pipe; longer lines are cut.
constexpr size_t REPORT_LINE_MAX = PIPE_BUF;
constexpr const char CUT_MARK[] = " [...]\n";

constexpr long NANOSECONDS_PER_MILLISECOND = 1000000;

// Returns the time now as ISO 8601 local time with milliseconds and its offset from UTC.
static std::string timestamp() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return iso_time(now.tv_sec, static_cast<int>(now.tv_nsec / NANOSECONDS_PER_MILLISECOND));
}

// The keeper's start time in UTC, the name of its run; empty where no keeper named one.
static std::string report_run;
// A run's name: 20270103T134512.345Z.
constexpr const char* RUN_FORMAT = "%Y%m%dT%H%M%S";
constexpr size_t RUN_LENGTH = sizeof "20270103T134512.345Z" - 1;

std::string start_report_run() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    gmtime_r(&now.tv_sec, &utc);
    char run[RUN_LENGTH + 1];
    size_t length = strftime(run, sizeof run, RUN_FORMAT, &utc);
    snprintf(run + length, sizeof run - length, ".%03dZ",
             static_cast<int>(now.tv_nsec / NANOSECONDS_PER_MILLISECOND));
    report_run = run;
    return report_run;
}

int take_report_run(const char* run) {
    struct tm read {};
    const char* rest = strptime(run, RUN_FORMAT, &read);
    if (strlen(run) != RUN_LENGTH || rest == nullptr || rest[0] != '.' ||
        !isdigit(static_cast<unsigned char>(rest[1])) ||
        !isdigit(static_cast<unsigned char>(rest[2])) ||
        !isdigit(static_cast<unsigned char>(rest[3])) || strcmp(rest + 4, "Z") != 0)
        return -1;
    report_run = run;
    return 0;
}

// Writes length bytes of line in one call.
static void write_whole(const char* line, size_t length) {
    // A report that cannot be written is lost; the sessions go on.
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

// Writes the line made of prefix and what format makes of arguments, cut to REPORT_LINE_MAX,
// when the report's budget takes it; first, when lines were left out before it, a line that
// says how many.
static void write_line(const std::string& prefix, const char* format, va_list arguments) {
    uint64_t omitted = 0;
    if (!take_report_line(&omitted))
        return;
    char line[REPORT_LINE_MAX];
    if (omitted > 0) {
        int said = snprintf(line, sizeof line,
                            "%s servidor: %llu lineas del informe omitidas (mas de %llu seguidas "
                            "o de %llu por segundo)\n",
                            timestamp().c_str(), static_cast<unsigned long long>(omitted),
                            static_cast<unsigned long long>(REPORT_LINES_BURST),
                            static_cast<unsigned long long>(REPORT_LINES_PER_SECOND));
        if (said > 0)
            write_whole(line, std::min(static_cast<size_t>(said), sizeof line - 1));
    }
    int used = snprintf(line, sizeof line, "%s: ", prefix.c_str());
    size_t length = used < 0 ? 0 : std::min(static_cast<size_t>(used), sizeof line - 1);
    int more = vsnprintf(line + length, sizeof line - length, format, arguments);
    if (more > 0)
        length += static_cast<size_t>(more);
    if (length + 1 >= sizeof line) {
        length = sizeof line - sizeof CUT_MARK;
        snprintf(line + length, sizeof CUT_MARK, "%s", CUT_MARK);
        length += sizeof CUT_MARK - 1;
    } else {
        line[length++] = '\n';
    }
    write_whole(line, length);
}

void report_event(const SessionTag& tag, const char* format, ...) {
    // Before the password, one address has only so many lines; what it had left out in its last
    // window is told with its next line.
    uint64_t omitted = 0;
    const std::string address = address_of(tag.peer);
    if (!tag.signed_in && !take_address_line(address, &omitted))
        return;
    if (omitted > 0)
        report_server("%llu lineas de %s sin identificarse omitidas (mas de %llu en %llu s)",
                      static_cast<unsigned long long>(omitted), address.c_str(),
                      static_cast<unsigned long long>(ADDRESS_LINES_PER_WINDOW),
                      static_cast<unsigned long long>(ADDRESS_WINDOW_SECONDS));
    std::string name = std::to_string(tag.number);
    if (!report_run.empty())
        name = report_run + "-" + name;
    std::string prefix = timestamp() + " sesion " + name + " " + tag.peer;
    if (!tag.identifier.empty())
        prefix += " " + tag.identifier;
    va_list arguments;
    va_start(arguments, format);
    write_line(prefix, format, arguments);
    va_end(arguments);
}

void report_server(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(timestamp() + " servidor", format, arguments);
    va_end(arguments);
}

std::string peer_name(int connection) {
    struct sockaddr_storage address {};
    socklen_t size = sizeof address;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "local";
    return address_name(address);
}

std::string address_name(const struct sockaddr_storage& address) {
    if (address.ss_family != AF_INET)
        return "local";
    const auto& ipv4 = reinterpret_cast<const struct sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ipv4.sin_port));
}

std::string address_of(const std::string& peer) {
    size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}
