// The disk of this machine, anchored at the storage folder: the store reaches the machine's files
// only through one of these. It holds the folder open from the start, and reaches every name
// below it from that descriptor, one folder and one name at a time, through no symbolic link
// whatever: a link planted in the storage (an identifier's folder, a version's, .claves) is never
// a way out of it, and is only ever removed, renamed or read as the link it is.
//
// As MemoryDisk, it takes only paths that are its root itself, or its root then "/" and names;
// any other path is absent (ENOENT), and an empty, "." or ".." name is refused (EINVAL). What
// would need the root's own parent (creating, renaming, linking or removing the root's name)
// fails with EBUSY: the root stays what it was opened as. Every descriptor it opens is closed on
// exec.
#pragma once

#include "server/store/disk.h"

#include <memory>
#include <string>
#include <sys/types.h>

// The permissions of what the disk makes: folders for the server's user and its group to read,
// private folders for its user alone, files for the user to write and the group to read,
// private files for its user alone.
constexpr mode_t FOLDER_MODE = 0750;
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0640;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Opens the folder root (never through a link) and returns the disk anchored at it, working as
// this process's effective user; or nullptr with errno set.
std::unique_ptr<Disk> open_storage_disk(const std::string& root);
