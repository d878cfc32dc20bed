// The server's passwords: one salted hash per identifier, never the password itself.
#pragma once

#include <cstddef>
#include <string>

// Returns true when a password has been set for identifier under the folder root.
bool password_known(const std::string& root, const std::string& identifier);

// Keeps a salted hash of the length bytes of password as identifier's password. Returns 0, or
// -1 when the hash cannot be made or stored.
int set_password(const std::string& root, const std::string& identifier, const char* password,
                 size_t length);

// Returns 1 when the length bytes of password match identifier's hash, 0 when they do not, and
// -1 when the hash cannot be read or computed.
int password_matches(const std::string& root, const std::string& identifier, const char* password,
                     size_t length);
