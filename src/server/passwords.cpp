#include "server/passwords.h"

#include "protocol/io.h"
#include "protocol/message.h"
#include "server/storage.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

// A hash being written, before it is linked under the identifier's name.
constexpr const char* UNFINISHED_PREFIX = ".nueva-";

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
    std::string result = hashed && hashed[0] != '*' ? hashed : "";
    explicit_bzero(phrase, sizeof phrase);
    explicit_bzero(work.get(), sizeof *work);
    return result;
}

bool password_known(const std::string& root, const std::string& identifier) {
    return access(hash_path(root, identifier).c_str(), F_OK) == 0;
}

int register_password(const std::string& root, const std::string& identifier, const char* password,
                      size_t length) {
    if (password_known(root, identifier))
        return PASSWORD_TAKEN;
    // No prefix: the strongest method the library offers, with random bytes from the system.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return PASSWORD_FAILED;
    std::string line = hash_password(password, length, salt);
    if (line.empty() || make_folder(hash_folder(root)) < 0)
        return PASSWORD_FAILED;
    line += '\n';
    // Written whole and synced under a name of its own, then linked under the identifier's:
    // link never replaces a file, so of two sessions that register at once exactly one wins,
    // and a crash at any moment leaves either no hash or a whole one.
    std::string temporary_path = hash_folder(root) + "/" + UNFINISHED_PREFIX + "XXXXXX";
    int file = mkostemp(temporary_path.data(), O_CLOEXEC);
    if (file < 0)
        return PASSWORD_FAILED;
    bool written = write_full(file, line.data(), line.size()) >= 0 && fsync(file) == 0;
    if (close(file) != 0 || !written) {
        unlink(temporary_path.c_str());
        return PASSWORD_FAILED;
    }
    int linked = link(temporary_path.c_str(), hash_path(root, identifier).c_str());
    int saved = errno;
    unlink(temporary_path.c_str());
    if (linked != 0)
        return saved == EEXIST ? PASSWORD_TAKEN : PASSWORD_FAILED;
    // The hash is in place whole either way; the sync makes it last through a power cut.
    sync_folder(hash_folder(root));
    return PASSWORD_REGISTERED;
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

void remove_unfinished_passwords(const std::string& root) {
    DIR* folder = opendir(hash_folder(root).c_str());
    if (folder == nullptr)
        return;
    while (const dirent* entry = readdir(folder))
        if (strncmp(entry->d_name, UNFINISHED_PREFIX, strlen(UNFINISHED_PREFIX)) == 0)
            unlinkat(dirfd(folder), entry->d_name, 0);
    closedir(folder);
}
