// The course's roster (-r): the identifiers that may hand in, one per line. A student may type
// an identifier in any letter case; the roster's spelling is the one stored.
#pragma once

#include <string>
#include <vector>

// Reads the roster at path into identifiers, sorted as identifier_before sorts them and without
// repeats. Blanks around an identifier, empty lines and comments ("#") are skipped. Returns 0,
// or -1 with error set to a text that says why the file cannot be read or which line holds no
// valid identifier, or one that another line spells in another letter case.
int load_roster(const char* path, std::vector<std::string>* identifiers, std::string* error);

// Returns true when identifier a comes before b, letter case aside.
bool identifier_before(const std::string& a, const std::string& b);

// Returns the roster's spelling of identifier (letter case aside) on the roster identifiers,
// sorted as load_roster sorts them, or nullptr when it is not on it.
const std::string* find_on_roster(const std::vector<std::string>& identifiers,
                                  const std::string& identifier);
