#include "server/store/passwords.h"

#include "protocol/message.h"
#include "server/store/layout.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

// Returns the folder of the hashes under root.
static std::string hash_folder(const std::string& root) {
    return root + "/" + PASSWORD_FOLDER;
}

// Returns the path of identifier's hash under root.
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

int password_known(Disk& disk, const std::string& root, const std::string& identifier) {
    Disk::Status status;
    if (disk.status_of(hash_path(root, identifier), &status) < 0)
        return -1;
    return status.kind == Disk::Kind::NONE ? 0 : 1;
}

int make_password_folder(Disk& disk, const std::string& root) {
    if (disk.make_private_folder(hash_folder(root)) == 0)
        return disk.sync_folder(root);
    return errno == EEXIST ? 0 : -1;
}

int register_password(Disk& disk, const std::string& root, const std::string& identifier,
                      const char* password, size_t length) {
    int known = password_known(disk, root, identifier);
    if (known != 0)
        return known > 0 ? PASSWORD_TAKEN : PASSWORD_FAILED;
    // No prefix: the strongest method the library offers, with random bytes from the system.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return PASSWORD_FAILED;
    std::string line = hash_password(password, length, salt);
    if (line.empty() || make_password_folder(disk, root) < 0)
        return PASSWORD_FAILED;
    line += '\n';
    // Written whole and synced under a name of its own, then linked under the identifier's:
    // link never replaces a file, so of two sessions that register at once exactly one wins,
    // and a crash at any moment leaves either no hash or a whole one.
    std::string temporary_path =
        create_hidden(hash_folder(root), UNFINISHED_PREFIX,
                      [&](const std::string& path) { return write_synced_file(disk, path, line); });
    if (temporary_path.empty())
        return PASSWORD_FAILED;
    std::string path = hash_path(root, identifier);
    int linked = disk.link(temporary_path, path);
    int saved = errno;
    disk.unlink(temporary_path);
    if (linked != 0)
        return saved == EEXIST ? PASSWORD_TAKEN : PASSWORD_FAILED;
    // Acknowledged only once the name lasts through a power cut; otherwise it goes again, so
    // that the student is told of no password that may vanish.
    if (disk.sync_folder(hash_folder(root)) < 0) {
        disk.unlink(path);
        disk.sync_folder(hash_folder(root));
        return PASSWORD_FAILED;
    }
    return PASSWORD_REGISTERED;
}

int password_matches(Disk& disk, const std::string& root, const std::string& identifier,
                     const char* password, size_t length) {
    std::string stored;
    if (disk.read_file(hash_path(root, identifier), CRYPT_OUTPUT_SIZE + 1, &stored) < 0)
        return -1;
    stored.resize(std::min(stored.size(), stored.find('\n')));
    if (stored.empty())
        return -1;
    std::string computed = hash_password(password, length, stored.c_str());
    if (computed.empty())
        return -1;
    return computed == stored ? 1 : 0;
}

void remove_unfinished_passwords(Disk& disk, const std::string& root) {
    std::vector<Disk::Entry> entries;
    if (disk.list(hash_folder(root), &entries) < 0)
        return;
    for (const Disk::Entry& entry : entries)
        if (entry.name.compare(0, strlen(UNFINISHED_PREFIX), UNFINISHED_PREFIX) == 0)
            disk.unlink(hash_folder(root) + "/" + entry.name);
}
