#include "server/report.h"

#include "server/local_time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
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

// Writes the line made of prefix and what format makes of arguments, cut to REPORT_LINE_MAX.
static void write_line(const std::string& prefix, const char* format, va_list arguments) {
    char line[REPORT_LINE_MAX];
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
    // A report that cannot be written is lost; the sessions go on.
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

void report_event(const SessionTag& tag, const char* format, ...) {
    std::string prefix = timestamp() + " sesion " + std::to_string(tag.number) + " " + tag.peer;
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
    struct sockaddr_in address {};
    socklen_t size = sizeof address;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return "local";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}
