// The server's passwords: one salted crypt(3) hash per identifier in carpeta/.claves/ID, never
// the password itself. A hash file appears whole, by one link, and is never replaced: staff
// reset a password by removing the file.
#pragma once

#include "server/store/disk.h"

#include <cstddef>
#include <string>

// Creates the folder of the hashes under root, for the disk's user alone, unless the name is
// taken, and makes its name last when it is new. Returns 0, or -1 with errno set.
int make_password_folder(Disk& disk, const std::string& root);

// Returns 1 when a password has been set for identifier under the folder root, 0 when none
// has, or -1 with errno set when that cannot be told.
int password_known(Disk& disk, const std::string& root, const std::string& identifier);

// The results of register_password.
constexpr int PASSWORD_REGISTERED = 1;
constexpr int PASSWORD_TAKEN = 0; // another session registered one first; it was kept
constexpr int PASSWORD_FAILED = -1;

// Registers a salted hash of the length bytes of password as identifier's password, unless the
// identifier has one already. Returns PASSWORD_REGISTERED only once the hash is known to last;
// PASSWORD_TAKEN; or PASSWORD_FAILED when the hash cannot be made or stored (none is then left
// under the identifier's name, as far as the disk allows).
int register_password(Disk& disk, const std::string& root, const std::string& identifier,
                      const char* password, size_t length);

// Returns 1 when the length bytes of password match identifier's hash, 0 when they do not, and
// -1 when the hash cannot be read or computed.
int password_matches(Disk& disk, const std::string& root, const std::string& identifier,
                     const char* password, size_t length);

// Removes the hash files that a crash left unfinished, before they were registered.
void remove_unfinished_passwords(Disk& disk, const std::string& root);
