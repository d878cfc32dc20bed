// The staff's view of a storage folder (--lista): one tab-separated line per identifier.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prints to out a header row and one line per identifier that has a folder or a password under
// root, or is on roster: identifier, latest version, its time, number of files, total size,
// whether it came after the deadline, and its comment; the fields after the identifier are
// empty for an identifier without a version. Returns 0; or -1 when out cannot be written, or
// when root cannot be read, with error set to a text that says so.
int print_listing(const std::string& root, const std::vector<std::string>& roster, FILE* out,
                  std::string* error);
