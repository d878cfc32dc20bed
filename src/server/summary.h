// What the server would do with its options, in plain Spanish: for --comprobar, whole, and for
// the report at start-up and at each reload.
#pragma once

#include "server/options.h"

#include <ctime>
#include <string>
#include <vector>

// Returns one line on the roster and the extensions in force: their files and how many entries
// each holds.
std::string files_summary(const ServerOptions& options);

// Returns the lines that say what the server does with options: the files it collects, the
// course's dates with their offsets, its limits, the roster and the extensions (each student's
// dates too when every_extension is set).
std::vector<std::string> settings_summary(const ServerOptions& options, bool every_extension);

// Returns a warning for each of the course's dates, and each extension, already past at now, and
// for each extension of an identifier that the roster does not have.
std::vector<std::string> settings_warnings(const ServerOptions& options, time_t now);
