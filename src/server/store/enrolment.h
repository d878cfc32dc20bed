// Enrolment codes: with a roster, an identifier's first password (and the one after a reset)
// needs a one-time code that staff issue with --altas. Only the code's salted crypt(3) hash is
// kept, in carpeta/.claves/ID.alta, one line: the hash, when the code expires (seconds since
// the epoch) and why it was issued ("alta" for a first password, "reinicio" for a reset). While
// an identifier has a code, its code counts and its old password, if any, does not; the code is
// spent (its file removed) once the new password is stored.
#pragma once

#include "server/conversation/password_hash.h"
#include "server/store/disk.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The letters a code is made of: no two that a reader may take for each other (0 and O, 1, l
// and I).
constexpr const char* CODE_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789";
// The letters of a code: as many as a password may have on the wire, so that it is typed at the
// password prompt.
constexpr size_t CODE_LENGTH = 8;

// One identifier's enrolment code, as stored.
struct EnrolmentCode {
    std::string hash; // the code's salted hash
    time_t expires = 0;
    bool reset = false; // issued in place of a password the identifier had
};

// Returns a new code of CODE_LENGTH letters of CODE_ALPHABET from the system's random bytes, or
// an empty text when it has none to give.
std::string new_code_text();

// Reads identifier's code under the folder root into code. Returns 1, 0 when it has none, or -1
// with errno set when that cannot be told (EINVAL for a file that is not a code's).
int read_code(Disk& disk, const std::string& root, const std::string& identifier,
              EnrolmentCode* code);

// Stores code as identifier's, in place of any it had, whole or not at all. Returns 0 once it
// lasts, or -1 with errno set.
int store_code(Disk& disk, const std::string& root, const std::string& identifier,
               const EnrolmentCode& code);

// Removes identifier's code. Returns 0 once that lasts (also when it had none), or -1 with
// errno set.
int spend_code(Disk& disk, const std::string& root, const std::string& identifier);

// Returns the salted hash of a code's length letters, or an empty text when it cannot be made.
using CodeHasher = std::function<std::string(const char* code, size_t length)>;

// Issues a code for each identifier of the roster that has neither a password nor a code that
// has not expired, or for each one of named when that is not empty (resetting its password),
// lasting days from now, each hashed by hash_code; prints "ID<TAB>code" lines on out. The codes
// are hashed before the accounts' lock is taken, and the identifiers looked at again once it
// is held, so that sign-ins wait only while the codes are stored. Returns 0, or -1 after adding
// to errors what could not be done.
int issue_codes(Disk& disk, const std::string& root, const std::vector<std::string>& roster,
                const std::vector<std::string>& named, int days, FILE* out,
                std::vector<std::string>* errors, const CodeHasher& hash_code = new_password_hash);
