// The server's passwords: one salted crypt(3) hash per identifier in carpeta/.claves/ID, never
// the password itself. A hash file appears whole, by one link, and is never replaced: staff
// reset a password by issuing an enrolment code (see enrolment.h), which removes it. The keeper
// only stores and compares hashes: sessions hash the passwords themselves, with the setting
// (method, cost and salt) that the keeper gives them, so that the hashing runs in every session's
// process at once and no session is ever given a stored hash.
#pragma once

#include "server/store/disk.h"

#include <cstddef>
#include <string>

// The longest hash taken or stored.
constexpr size_t PASSWORD_HASH_MAX = 383;

// Returns the folder of the hashes under root.
std::string hash_folder(const std::string& root);
// Returns the path of identifier's hash under root.
std::string hash_path(const std::string& root, const std::string& identifier);

// Reads identifier's hash under the folder root into hash. Returns 1, 0 when it has none, or -1
// with errno set when that cannot be told.
int read_password(Disk& disk, const std::string& root, const std::string& identifier,
                  std::string* hash);

// Returns the setting of hash, what crypt(3) needs besides the password to compute it again:
// all of it up to its last '$'.
std::string password_setting(const std::string& hash);

// Returns true when hash has the form of the salted hashes that crypt(3) makes: "$", a method,
// fields separated by "$", the last one not empty, only the letters of crypt's alphabet.
bool well_formed_hash(const std::string& hash);
// Creates the folder of the hashes under root, for the disk's user alone, unless the name is
// taken, and makes its name last when it is new. Returns 0, or -1 with errno set.
int make_password_folder(Disk& disk, const std::string& root);

// Takes the lock of the passwords and codes under root, which --altas and each registration by
// a code hold while they change them, waiting for it. Returns its handle (closed to release it),
// or -1 with errno set.
int lock_accounts(Disk& disk, const std::string& root);

// Writes content as the file name of root's password folder, for readers, whole or not at all:
// written and synced under a hidden name of the folder (which the start-up removes when a crash
// leaves it), then renamed over name, and the folder synced. Returns 0, or -1 with errno set.
int replace_password_file(Disk& disk, const std::string& root, const std::string& name,
                          const std::string& content, Readers readers = Readers::USER_ONLY);

// The results of register_password.
constexpr int PASSWORD_REGISTERED = 1;
constexpr int PASSWORD_TAKEN = 0; // another session registered one first; it was kept
constexpr int PASSWORD_FAILED = -1;

// Registers hash as identifier's password, unless the identifier has one already. Returns
// PASSWORD_REGISTERED only once the hash is known to last; PASSWORD_TAKEN; or PASSWORD_FAILED
// when it cannot be stored (none is then left under the identifier's name, as far as the disk
// allows).
int register_password(Disk& disk, const std::string& root, const std::string& identifier,
                      const std::string& hash);

// Removes identifier's hash, if it has one. Returns 0 once that lasts, or -1 with errno set.
int remove_password(Disk& disk, const std::string& root, const std::string& identifier);

// Removes the hash files that a crash left unfinished, before they were registered.
void remove_unfinished_passwords(Disk& disk, const std::string& root);
