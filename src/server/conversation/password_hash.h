// The hashing of passwords, in a session's process: the keeper stores and compares the hashes,
// the session computes them (see server/store/passwords.h).
#pragma once

#include <cstddef>
#include <string>

// Returns the hash of the length bytes of password (at most the protocol's PASSWORD_MAX) with
// setting (a method, its cost and a salt), or an empty string when it cannot be computed.
std::string hash_password(const char* password, size_t length, const std::string& setting);

// Returns a new salted hash of the length bytes of password, with the strongest method the
// library offers and random bytes from the system, or an empty string on failure.
std::string new_password_hash(const char* password, size_t length);
