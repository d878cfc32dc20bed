/*
 * Checks stored submissions for the staff, printing findings to out and collecting failures in
 * errors. A receipt is checked from the outside in: its signature against the server's public key,
 * then the stored entrega.txt against the digest the receipt holds, then each file against the
 * hash in that entrega.txt. A chain is checked from the oldest version up, comparing the digest
 * each record holds of its predecessor with the predecessor as stored now. Both checks stop at the
 * first mismatch, and both open the storage folder first and reach the rest through its handle.
 */
#include "server/store/receipts.h"

#include "server/store/digest.h"
#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/signing_key.h"
#include "server/store/storage.h"
#include "server/store/untrusted_folder.h"

#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <vector>

namespace {

// The largest key file and receipt read.
constexpr size_t KEY_FILE_MAX = 128;
constexpr size_t RECEIPT_MAX = 1 << 20;
// Files are hashed in pieces of 65536 bytes, so memory use does not grow with their size.
constexpr size_t HASH_BLOCK = 1 << 16;

// Reads the public key of the storage folder root into key. Returns 0, or -1 with errors told.
int read_public_key(const std::string& root, PublicKey* key, std::vector<std::string>* errors) {
    // open_root fills this list, but only the handle it returns is needed here.
    std::vector<Disk::Entry> entries;
    Descriptor top(open_root(root, &entries, errors));
    if (top.get() < 0)
        return -1;
    const std::string folder_path = root + "/" + PASSWORD_FOLDER;
    const std::string path = folder_path + "/" + PUBLIC_KEY_FILE;
    Descriptor folder(open_folder(top.get(), PASSWORD_FOLDER));
    std::string text, error;
    if (folder.get() < 0) {
        errors->push_back(unreadable(folder_path));
        return -1;
    }
    if (read_small_file(folder.get(), PUBLIC_KEY_FILE, path, KEY_FILE_MAX, &text, &error) < 0) {
        errors->push_back(error);
        return -1;
    }
    if (read_key_text(text, key) < 0) {
        errors->push_back(path + " no es una clave publica");
        return -1;
    }
    return 0;
}

// Returns the SHA-256 of the file name of the version's folder (path naming it), or an empty
// string with error set when it cannot be read.
std::string digest_of_file(int folder, const std::string& name, const std::string& path,
                           std::string* error) {
    int64_t size = 0;
    // INT64_MAX as the limit lets a file of any size through to be hashed.
    Descriptor file(open_regular_file(folder, name.c_str(), path, INT64_MAX, &size, error));
    if (file.get() < 0)
        return "";
    Sha256 digest;
    std::vector<char> block(HASH_BLOCK);
    ssize_t got;
    while ((got = read_file_part(file.get(), block.data(), block.size(), path, error)) > 0)
        digest.add(block.data(), static_cast<size_t>(got));
    // A read that fails halfway must not yield the hash of the part read so far. An empty file is
    // no failure: it gets the hash of no bytes.
    return got < 0 ? "" : digest.finish();
}

} // namespace

int print_public_key(const std::string& root, FILE* out, std::vector<std::string>* errors) {
    PublicKey key;
    if (read_public_key(root, &key, errors) < 0)
        return -1;
    fputs(key_text(key).c_str(), out);
    return 0;
}

// REFUSED covers both a receipt that is not authentic and a check that could not be carried out;
// DIFFERS means an authentic receipt whose version is gone or changed.
CheckResult check_receipt(const std::string& root, const std::string& path, FILE* out,
                          std::vector<std::string>* errors) {
    PublicKey key;
    if (read_public_key(root, &key, errors) < 0)
        return CheckResult::REFUSED;
    std::string text, error, body, signature;
    if (read_small_file(AT_FDCWD, path.c_str(), path, RECEIPT_MAX, &text, &error) < 0) {
        errors->push_back(error);
        return CheckResult::REFUSED;
    }
    ReceiptFacts facts;
    // The order matters: the facts are read from the body only once its signature holds, and the
    // identifier must be valid before it becomes part of a path below.
    if (split_receipt(text, &body, &signature) < 0 || !signature_holds(key, body, signature) ||
        read_receipt(body, &facts) < 0 ||
        !valid_identifier(facts.identifier.c_str(), static_cast<int>(facts.identifier.size()))) {
        fprintf(out,
                "%s no es un justificante autentico de este servidor: su firma no es la "
                "suya o lo han cambiado.\n",
                path.c_str());
        return CheckResult::REFUSED;
    }
    const std::string version = version_name(facts.number);
    fprintf(out, "Justificante autentico: identificador %s, version %s, %s.\n",
            facts.identifier.c_str(), version.c_str(), facts.time.c_str());

    std::vector<Disk::Entry> entries;
    Descriptor top(open_root(root, &entries, errors));
    IdentifierFolder found;
    if (top.get() < 0 ||
        open_identifier(top.get(), root, facts.identifier, "no se lee", &found, &error) < 0) {
        // When open_root fails it has already added to errors and error is still empty, so nothing
        // is added twice.
        if (!error.empty())
            errors->push_back(error);
        return CheckResult::REFUSED;
    }
    Descriptor identifier_folder(found.folder);
    StoredVersion stored;
    // An identifier without a folder is treated like a missing version: 0, which leads to DIFFERS
    // rather than to an error.
    int read = identifier_folder.get() < 0
                   ? 0
                   : read_stored_version(identifier_folder.get(), root + "/" + facts.identifier,
                                         facts.number, nullptr, &stored, &error);
    Descriptor version_folder(stored.folder);
    if (read < 0) {
        errors->push_back(error);
        return CheckResult::REFUSED;
    }
    if (read == 0) {
        fprintf(out,
                "La version %s ya no esta guardada (la quito -k, que guarda solo las "
                "ultimas, o alguien a mano).\n",
                version.c_str());
        return CheckResult::DIFFERS;
    }
    // This comes before the files because their expected hashes are taken from this same
    // entrega.txt; once its digest matches the receipt's, those hashes are the ones the receipt
    // stands for.
    if (sha256_of(stored.text) != facts.record_digest) {
        fprintf(out,
                "La version %s guardada no es la del justificante: su entrega.txt ha "
                "cambiado.\n",
                version.c_str());
        return CheckResult::DIFFERS;
    }
    const std::string folder_path = root + "/" + facts.identifier + "/" + version;
    for (const VersionFile& file : stored.record.files) {
        std::string digest =
            digest_of_file(version_folder.get(), file.name, folder_path + "/" + file.name, &error);
        // An empty digest means that the file could not be read; it counts as a difference too,
        // and the message then ends with the reason.
        if (digest != file.sha256) {
            fprintf(out, "La version %s guardada no es la del justificante: %s ha cambiado%s%s.\n",
                    version.c_str(), file.name.c_str(), digest.empty() ? ": " : "",
                    digest.empty() ? error.c_str() : "");
            return CheckResult::DIFFERS;
        }
    }
    fprintf(out, "La version %s sigue guardada e identica.\n", version.c_str());
    return CheckResult::HOLDS;
}

// The links compared here are digests of entrega.txt alone; this function does not hash the
// submitted files, as check_receipt does.
CheckResult check_chain(const std::string& root, const std::string& identifier, FILE* out,
                        std::vector<std::string>* errors) {
    std::vector<Disk::Entry> entries;
    Descriptor top(open_root(root, &entries, errors));
    if (top.get() < 0)
        return CheckResult::REFUSED;
    IdentifierFolder found;
    std::string error;
    if (open_identifier(top.get(), root, identifier, "no se lee", &found, &error) < 0) {
        errors->push_back(error);
        return CheckResult::REFUSED;
    }
    Descriptor folder(found.folder);
    if (found.numbers.empty()) {
        fprintf(out, "%s no tiene versiones.\n", identifier.c_str());
        return CheckResult::REFUSED;
    }
    const std::string path = root + "/" + identifier;
    // From the oldest up: each version's record of the one before against that one as stored.
    std::vector<int> numbers(found.numbers.rbegin(), found.numbers.rend());
    // The text of the version just visited is carried along, to be hashed when the next one names
    // its predecessor.
    std::string before_text;
    // In both numbers 0 means none yet, which works because versions count from 1.
    int before = 0, first_chained = 0;
    for (int number : numbers) {
        StoredVersion stored;
        int read = read_stored_version(folder.get(), path, number, nullptr, &stored, &error);
        Descriptor version_folder(stored.folder);
        // The number came from the folder's own listing, so a version that is not found now is an
        // error here, unlike in check_receipt.
        if (read <= 0) {
            errors->push_back(read < 0 ? error : unreadable(path + "/" + version_name(number)));
            return CheckResult::REFUSED;
        }
        const std::string name = version_name(number);
        if (stored.record.chained && first_chained == 0)
            first_chained = number;
        // The oldest version on file has nothing to be compared with, so the chain may start late:
        // with 3, 4 and 5 stored, 4 is checked against 3 and 5 against 4, while what 3 says of
        // version 2 is left aside.
        if (stored.record.chained && before > 0) {
            // A gap is told apart from a changed record: with 3 and 5 stored, before is 3 where 4
            // was needed, and version 4 is named as missing. In a wider gap only the last missing
            // number is named.
            if (before != number - 1) {
                fprintf(out,
                        "La cadena de %s se rompe antes de la version %s: falta la version "
                        "%s, que alguien quito.\n",
                        identifier.c_str(), name.c_str(), version_name(number - 1).c_str());
                return CheckResult::REFUSED;
            }
            if (stored.record.previous != sha256_of(before_text)) {
                fprintf(out,
                        "La cadena de %s se rompe entre las versiones %s y %s: la %s no es "
                        "la que habia cuando se guardo la %s.\n",
                        identifier.c_str(), version_name(before).c_str(), name.c_str(),
                        version_name(before).c_str(), name.c_str());
                return CheckResult::REFUSED;
            }
        }
        // Versions without a chain are remembered too, so the first chained one is still checked
        // against the one before it.
        before = number;
        before_text = stored.text;
    }
    // Nothing was compared in this case, so the answer is REFUSED although no break was found.
    if (first_chained == 0) {
        fprintf(out, "Las versiones de %s son anteriores a la cadena: no se pueden comprobar.\n",
                identifier.c_str());
        return CheckResult::REFUSED;
    }
    // The range starts at the first version that records its predecessor, not at the oldest
    // stored: if 1 and 2 have no chain and 3 to 5 do, it prints 0003 to 0005.
    fprintf(out, "La cadena de %s esta entera: versiones %s a %s.\n", identifier.c_str(),
            version_name(first_chained).c_str(), version_name(numbers.back()).c_str());
    return CheckResult::HOLDS;
}
