// Where the server keeps submissions: identifiers checked before they name a folder,
// stored names confined to their folder, files that appear only once complete.
#pragma once

#include <string>

// The longest identifier accepted as a folder name.
constexpr int IDENTIFIER_MAX = 32;

// Returns true when the length bytes of text form an identifier that may name a folder:
// 1 to IDENTIFIER_MAX ASCII letters and digits, nothing else.
bool valid_identifier(const char* text, int length);

// Returns the name under which a requested file is stored: its last path component, or an
// empty string when that is empty, "." or "..".
std::string stored_name(const char* requested);

// Creates the folder path (its parent must exist) unless it is already one. Returns 0, or -1
// after reporting the failure on standard error.
int make_folder(const std::string& path);

// Creates a new, empty hidden file in folder for content that is still arriving; its path goes
// to temporary. Returns its descriptor, or -1.
int open_temporary(const std::string& folder, std::string* temporary);

// Closes the complete temporary file and renames it to final_path, replacing what was there.
// Returns 0, or -1 (the temporary file is then removed).
int commit_temporary(int file, const std::string& temporary, const std::string& final_path);

// Closes and removes a temporary file whose content did not arrive whole.
void discard_temporary(int file, const std::string& temporary);
