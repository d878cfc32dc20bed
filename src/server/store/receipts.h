// The staff's checks of what the server signed and stored: the public key that students and
// staff check receipts with (--clave-publica), a receipt a student shows (--verificar), and the
// chain of an identifier's versions, each of whose entrega.txt records the digest of the one
// before (--verificar-cadena). They read the storage folder as the listing does
// (untrusted_folder.h), and print what they find in plain Spanish on out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What a check found.
enum class CheckResult {
    HOLDS =
        0, // the receipt is the server's and its version is stored as it says; the chain is whole
    DIFFERS = 2, // the receipt is the server's, but its version is no longer stored as it was
    REFUSED = 1, // the receipt is not the server's, the chain is broken, or it cannot be told
};

// Prints the storage folder root's public key (64 hexadecimal digits) on out. Returns 0, or -1
// with errors told of why not.
int print_public_key(const std::string& root, FILE* out, std::vector<std::string>* errors);

// Checks the receipt in the file path against the storage folder root: its signature, then the
// version it names, still stored and the same. Returns what it found, said on out (errors told
// of what could not be read).
CheckResult check_receipt(const std::string& root, const std::string& path, FILE* out,
                          std::vector<std::string>* errors);

// Checks the chain of identifier's versions under root: each version's record of the one before
// against that version as it is stored. Returns HOLDS or REFUSED, with where it breaks said on
// out (errors told of what could not be read).
CheckResult check_chain(const std::string& root, const std::string& identifier, FILE* out,
                        std::vector<std::string>* errors);
