/*
 * Stores one file per identifier in the password folder and makes each change last by syncing the
 * folder after it. New content is first written under a hidden name; registration then links it
 * into place, which fails if the name exists, while replacement renames it over the old file.
 * Reading cuts the file to its first line and checks its form before handing it on. Failures leave
 * their reason in errno, which is why it is saved around cleanup.
 */
#include "server/store/passwords.h"

#include "server/store/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

std::string hash_folder(const std::string& root) {
    return root + "/" + PASSWORD_FOLDER;
}

std::string hash_path(const std::string& root, const std::string& identifier) {
    return hash_folder(root) + "/" + identifier;
}

int read_password(Disk& disk, const std::string& root, const std::string& identifier,
                  std::string* hash) {
    // One byte more than the longest hash leaves room for the newline that register_password adds:
    // 383 + 1 = 384.
    int found = read_file_if_any(disk, hash_path(root, identifier), PASSWORD_HASH_MAX + 1, hash);
    if (found <= 0)
        return found;
    // Without a newline, find returns npos, the largest size_t, so min keeps the whole text.
    hash->resize(std::min(hash->size(), hash->find('\n')));
    if (!well_formed_hash(*hash)) {
        errno = EINVAL;
        return -1;
    }
    return 1;
}

// For example, "$6$abc$xyz" gives "$6$abc": the last '$' is left out too.
std::string password_setting(const std::string& hash) {
    return hash.substr(0, hash.rfind('$'));
}

bool well_formed_hash(const std::string& hash) {
    // The size test comes first because hash[0] and back() need a character to look at.
    if (hash.size() < 2 || hash.size() > PASSWORD_HASH_MAX || hash[0] != '$' || hash.back() == '$')
        return false;
    for (char c : hash) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '/' || c == '$' || c == '=' || c == ',' || c == '-';
        if (!allowed)
            return false;
    }
    // The leading '$' counts too: "$6$x" has two and passes, "$6x" has one and does not.
    return std::count(hash.begin(), hash.end(), '$') >= 2;
}

int make_password_folder(Disk& disk, const std::string& root) {
    // The new folder's name is an entry of root, so root is what must be synced.
    if (disk.make_private_folder(hash_folder(root)) == 0)
        return disk.sync_folder(root);
    return errno == EEXIST ? 0 : -1;
}

int lock_accounts(Disk& disk, const std::string& root) {
    if (make_password_folder(disk, root) < 0)
        return -1;
    return disk.lock(hash_folder(root), true);
}

int replace_password_file(Disk& disk, const std::string& root, const std::string& name,
                          const std::string& content, Readers readers) {
    if (make_password_folder(disk, root) < 0)
        return -1;
    std::string written =
        create_hidden(hash_folder(root), UNFINISHED_PREFIX, [&](const std::string& temporary) {
            return write_synced_file(disk, temporary, content, readers);
        });
    if (written.empty())
        return -1;
    // On failure the old file stays as it was; the hidden one is removed, and errno is kept
    // because unlink may change it.
    if (disk.rename_over(written, hash_folder(root) + "/" + name) < 0) {
        int failure = errno;
        disk.unlink(written);
        errno = failure;
        return -1;
    }
    return disk.sync_folder(hash_folder(root));
}

int register_password(Disk& disk, const std::string& root, const std::string& identifier,
                      const std::string& hash) {
    Disk::Status status;
    // This look spares writing a file for a name already taken; the link below is what decides
    // between sessions.
    if (disk.status_of(hash_path(root, identifier), &status) < 0)
        return PASSWORD_FAILED;
    if (status.kind != Disk::Kind::NONE)
        return PASSWORD_TAKEN;
    if (make_password_folder(disk, root) < 0)
        return PASSWORD_FAILED;
    std::string line = hash + "\n";
    // Written whole and synced under a name of its own, then linked under the identifier's:
    // link never replaces a file, so of two sessions that register at once exactly one wins,
    // and a crash at any moment leaves either no hash or a whole one.
    std::string temporary_path =
        create_hidden(hash_folder(root), UNFINISHED_PREFIX, [&](const std::string& path) {
            return write_synced_file(disk, path, line, Readers::USER_ONLY);
        });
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

int remove_password(Disk& disk, const std::string& root, const std::string& identifier) {
    // A hash that is already absent counts as removed, so repeating the call succeeds.
    if (disk.unlink(hash_path(root, identifier)) < 0)
        return errno == ENOENT ? 0 : -1;
    return disk.sync_folder(hash_folder(root));
}

void remove_unfinished_passwords(Disk& disk, const std::string& root) {
    std::vector<Disk::Entry> entries;
    if (disk.list(hash_folder(root), &entries) < 0)
        return;
    // The prefix also matches the hidden file of a write still under way, so this must run while
    // nobody is registering or replacing a file.
    for (const Disk::Entry& entry : entries)
        if (entry.name.compare(0, strlen(UNFINISHED_PREFIX), UNFINISHED_PREFIX) == 0)
            disk.unlink(hash_folder(root) + "/" + entry.name);
}
