#include "server/passwords.h"

#include "server/storage.h"
#include "protocol/io.h"
#include "protocol/message.h"

#include <algorithm>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

// The hashes live beside the identifiers' folders, under a name no identifier can take.
static std::string hash_folder(const std::string& root) {
    return root + "/.claves";
}

static std::string hash_path(const std::string& root, const std::string& identifier) {
    return hash_folder(root) + "/" + identifier;
}

// Hashes the length bytes of password with setting, a salt or a stored hash. Returns the hash,
// or an empty string on failure.
static std::string hash_password(const char* password, size_t length, const char* setting) {
    char phrase[PASSWORD_MAX + 1] = {};
    memcpy(phrase, password, std::min(length, static_cast<size_t>(PASSWORD_MAX)));
    auto work = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(phrase, setting, work.get(), sizeof *work);
    std::string result = hashed ? hashed : "";
    explicit_bzero(phrase, sizeof phrase);
    explicit_bzero(work.get(), sizeof *work);
    return result;
}

bool password_known(const std::string& root, const std::string& identifier) {
    return access(hash_path(root, identifier).c_str(), F_OK) == 0;
}

int set_password(const std::string& root, const std::string& identifier, const char* password,
                 size_t length) {
    // No prefix: the strongest method the library offers, with random bytes from the system.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return -1;
    std::string line = hash_password(password, length, salt);
    if (line.empty())
        return -1;
    line += '\n';
    if (make_folder(hash_folder(root)) < 0)
        return -1;
    std::string temporary;
    int file = open_temporary(hash_folder(root), &temporary);
    if (file < 0)
        return -1;
    if (write_full(file, line.data(), line.size()) < 0) {
        discard_temporary(file, temporary);
        return -1;
    }
    return commit_temporary(file, temporary, hash_path(root, identifier));
}

int password_matches(const std::string& root, const std::string& identifier, const char* password,
                     size_t length) {
    FILE* file = fopen(hash_path(root, identifier).c_str(), "re");
    if (file == nullptr)
        return -1;
    char stored[CRYPT_OUTPUT_SIZE + 2] = {};
    bool read = fgets(stored, sizeof stored, file) != nullptr;
    fclose(file);
    stored[strcspn(stored, "\n")] = '\0';
    if (!read || stored[0] == '\0')
        return -1;
    std::string computed = hash_password(password, length, stored);
    if (computed.empty())
        return -1;
    return computed == stored ? 1 : 0;
}
