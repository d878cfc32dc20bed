#include "server/store/storage_folder.h"

#include "server/store/layout.h"
#include "server/store/passwords.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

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
