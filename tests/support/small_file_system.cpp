/*
 * Makes a folder and mounts a tmpfs on it. A failed step leaves its reason in error_ instead of
 * throwing, and the destructor undoes only the steps that succeeded.
 */
#include "support/small_file_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem(const std::string& size) {
    char name[] = "/tmp/ondrevia-full-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        error_ = strerror(errno);
        return;
    }
    path_ = name;
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
        mounted_ = true;
    else
        error_ = strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // A lazy detach works even while files there are still open.
    if (mounted_)
        umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty())
        rmdir(path_.c_str());
}
