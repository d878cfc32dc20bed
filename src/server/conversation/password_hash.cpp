/*
 * Hashes passwords through crypt's reentrant calls; a new password gets a fresh salt and then
 * takes the same path as one hashed with a given setting.
 */
#include "server/conversation/password_hash.h"

#include "protocol/message.h"

#include <algorithm>
#include <crypt.h>
#include <cstring>
#include <memory>

std::string hash_password(const char* password, size_t length, const std::string& setting) {
    // Zeroed and one byte longer than PASSWORD_MAX, so the copy ends in a NUL at any length.
    char phrase[PASSWORD_MAX + 1] = {};
    memcpy(phrase, password, std::min(length, static_cast<size_t>(PASSWORD_MAX)));
    auto work = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(phrase, setting.c_str(), work.get(), sizeof *work);
    // Copied before the wipe below, since hashed points into work; null or a leading '*' means
    // failure.
    std::string result = hashed && hashed[0] != '*' ? hashed : "";
    explicit_bzero(phrase, sizeof phrase);
    explicit_bzero(work.get(), sizeof *work);
    return result;
}

std::string new_password_hash(const char* password, size_t length) {
    // No prefix: the strongest method the library offers, with random bytes from the system.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    return hash_password(password, length, salt);
}
