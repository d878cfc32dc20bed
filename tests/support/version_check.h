// Checks of what the server stored, made with the system's own tools where they exist.
#pragma once

#include <string>
#include <vector>

// Returns the SHA-256 of the file at path as sha256sum prints it, or an empty text.
std::string sha256_of_file(const std::string& path);

// Returns true when "sha256sum -c SHA256SUMS", run in the version folder, passes for every line.
bool sums_verify(const std::string& version_folder);

// Returns the hidden entries (names starting with a dot) in every identifier folder under root:
// what a failed or cancelled session might have left.
std::vector<std::string> hidden_leftovers(const std::string& root);

// Returns where the link at path points, or an empty text when it is no link.
std::string link_target(const std::string& path);

// Returns the standard output of command run by the shell, with its exit status in status.
std::string run_command(const std::string& command, int* status);
