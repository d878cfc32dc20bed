// The students' own dates (-e): lines of "ID fecha [fecha_limite]", the dates as -f and -F take
// them. A student's own dates replace the course's: fecha is the due date; without fecha_limite
// the cutoff is the course's, or fecha when that comes later.
#pragma once

#include "server/deadlines.h"

#include <string>
#include <vector>

// One student's own dates.
struct Extension {
    std::string identifier; // as the file spells it
    Deadlines dates;
};

// Reads the extensions file at path, for a course whose dates are course, into extensions,
// sorted as identifier_before sorts identifiers. Blanks, empty lines and comments ("#") are
// skipped. Returns 0, or -1 with error set to a text that names the file and says why it
// cannot be read, or which line is wrong and why; extensions is then left as it was.
int load_extensions(const char* path, const Deadlines& course, std::vector<Extension>* extensions,
                    std::string* error);

// Returns the extension of identifier (letter case aside) among the sorted extensions, or
// nullptr when it has none.
const Extension* find_extension(const std::vector<Extension>& extensions,
                                const std::string& identifier);

// Returns the dates that apply to identifier: its own, or the course's.
Deadlines dates_of(const Deadlines& course, const std::vector<Extension>& extensions,
                   const std::string& identifier);

// Returns the latest cutoff of the course and of every extension: after it, nobody may hand in
// (0 when the course has none).
time_t latest_cutoff(const Deadlines& course, const std::vector<Extension>& extensions);
