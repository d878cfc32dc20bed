/*
 * Saves errno first, since fflush and perror may both change it.
 */
#include "commands/report.h"

#include <cerrno>
#include <cstdio>

void report_failure(const char* message) {
    int error = errno;
    fflush(stdout);
    errno = error;
    perror(message);
    errno = error;
}
