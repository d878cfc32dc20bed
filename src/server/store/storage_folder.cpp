#include "server/store/storage_folder.h"

#include "server/store/layout.h"
#include "server/store/passwords.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

// What every refusal of a storage folder says after what is wrong with it.
constexpr const char* NOT_STARTING = "; este servidor no arranca: ";

// Checks that the folder path on disk is one of the disk's user that neither its group nor
// others may write. Returns 0, or -1 with refusal set.
static int check_private(Disk& disk, const std::string& path, std::string* refusal) {
    Disk::Status status;
    if (disk.status_of(path, &status) < 0) {
        *refusal = "no se puede examinar la carpeta " + path + ": " + strerror(errno);
        return -1;
    }
    if (status.kind != Disk::Kind::FOLDER) {
        *refusal = path + " no es una carpeta sino " + kind_name(status.kind) + NOT_STARTING +
                   "ponga en su lugar una carpeta del usuario del servidor";
        return -1;
    }
    if (status.owner != disk.user()) {
        *refusal = "la carpeta " + path + " es de otro usuario (uid " +
                   std::to_string(status.owner) + ")" + NOT_STARTING +
                   "dela al usuario del servidor (chown " + std::to_string(disk.user()) + " " +
                   path + ")";
        return -1;
    }
    if ((status.mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.mode));
        *refusal = "la carpeta " + path + " la puede modificar otro usuario (modo " + mode + ")" +
                   NOT_STARTING + "quite la escritura al grupo y a los demas (chmod go-w " + path +
                   ")";
        return -1;
    }
    return 0;
}

// The modes of a storage shared with the staff's group: folders it may read and whose new names
// are its own, files it may read; password hashes for the server's user alone.
constexpr mode_t SHARED_FOLDER_MODE = 02750;
constexpr mode_t SHARED_FILE_MODE = 0640;
constexpr mode_t HASH_FILE_MODE = 0600;
// How deep the store's names go: root/ID/0003/fichero.
constexpr int STORE_DEPTH = 3;

// Gives path (a folder at depth under the root; its files are hashes when hashes) and the names
// of the disk's user under it to group. Returns 0, or -1 with refusal set.
static int share_folder(Disk& disk, const std::string& path, int depth, bool hashes, gid_t group,
                        std::string* refusal) {
    std::vector<Disk::Entry> entries;
    if (disk.give_to_group(path, group, SHARED_FOLDER_MODE) < 0 || disk.list(path, &entries) < 0) {
        *refusal =
            "no se puede dar la carpeta " + path + " al grupo del profesorado: " + strerror(errno);
        return -1;
    }
    for (const Disk::Entry& entry : entries) {
        if (entry.owner != disk.user())
            continue;
        const std::string inner = path + "/" + entry.name;
        if (entry.kind == Disk::Kind::FOLDER && depth < STORE_DEPTH) {
            if (share_folder(disk, inner, depth + 1, depth == 0 && entry.name == PASSWORD_FOLDER,
                             group, refusal) < 0)
                return -1;
        } else if (entry.kind == Disk::Kind::FILE &&
                   disk.give_to_group(inner, group,
                                      hashes && entry.name != PUBLIC_KEY_FILE
                                          ? HASH_FILE_MODE
                                          : SHARED_FILE_MODE) < 0) {
            *refusal = "no se puede dar el fichero " + inner +
                       " al grupo del profesorado: " + strerror(errno);
            return -1;
        }
    }
    return 0;
}

int share_storage_folder(Disk& disk, const std::string& root, gid_t group, std::string* refusal) {
    return share_folder(disk, root, 0, false, group, refusal);
}

int check_storage_folder(Disk& disk, const std::string& root, std::string* refusal) {
    if (check_private(disk, root, refusal) < 0)
        return -1;
    if (make_password_folder(disk, root) < 0) {
        *refusal =
            "no se puede crear la carpeta " + root + "/" + PASSWORD_FOLDER + ": " + strerror(errno);
        return -1;
    }
    return check_private(disk, root + "/" + PASSWORD_FOLDER, refusal);
}

int inspect_storage_folder(Disk& disk, const std::string& root, std::string* refusal) {
    if (check_private(disk, root, refusal) < 0)
        return -1;
    const std::string passwords = root + "/" + PASSWORD_FOLDER;
    Disk::Status status;
    if (disk.status_of(passwords, &status) == 0 && status.kind == Disk::Kind::NONE)
        return 0;
    return check_private(disk, passwords, refusal);
}
