// The course's roster (-r): the identifiers that may hand in, one per line.
#pragma once

#include <string>
#include <vector>

// Reads the roster at path into identifiers, sorted and without repeats. Blanks around an
// identifier and empty lines are skipped. Returns 0, or -1 with error set to a text that says
// why the file cannot be read or which line holds no valid identifier.
int load_roster(const char* path, std::vector<std::string>* identifiers, std::string* error);

// Returns true when identifier is on the sorted roster identifiers.
bool on_roster(const std::vector<std::string>& identifiers, const std::string& identifier);
