#include "server/store/disk.h"

#include "protocol/io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr mode_t FOLDER_MODE = 0750;
constexpr mode_t FILE_MODE = 0640;

namespace {

// Closes descriptor, keeping the errno of what was done with it.
void close_keeping_errno(int descriptor) {
    int saved = errno;
    ::close(descriptor);
    errno = saved;
}

// Writes to plain descriptors.
class DescriptorWriter final : public FileWriter {
  public:
    int write(int handle, const struct iovec* pieces, int count) override {
        // write_vector advances the pieces as bytes leave: it works on a copy.
        std::vector<struct iovec> parts(pieces, pieces + count);
        return write_vector(handle, parts.data(), count) < 0 ? -1 : 0;
    }
    int sync(int handle) override { return ::fsync(handle); }
    int close(int handle) override { return ::close(handle); }
};

// The machine's own file system, through the system calls; handles are descriptors.
class SystemDisk final : public Disk {
  public:
    bool handles_are_descriptors() const override { return true; }
    int make_folder(const std::string& path) override { return ::mkdir(path.c_str(), FOLDER_MODE); }
    int create_file(const std::string& path) override {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      FILE_MODE);
    }
    int write(int handle, const struct iovec* pieces, int count) override {
        return descriptor_writer().write(handle, pieces, count);
    }
    int sync(int handle) override { return descriptor_writer().sync(handle); }
    int close(int handle) override { return descriptor_writer().close(handle); }
    int sync_folder(const std::string& path) override {
        int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            return -1;
        int synced = ::fsync(folder);
        close_keeping_errno(folder);
        return synced;
    }
    int rename_new(const std::string& from, const std::string& to) override {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    }
    int rename_over(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str());
    }
    int link(const std::string& from, const std::string& to) override {
        return ::link(from.c_str(), to.c_str());
    }
    int symlink(const std::string& target, const std::string& path) override {
        return ::symlink(target.c_str(), path.c_str());
    }
    int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
    int remove_folder(const std::string& path) override { return ::rmdir(path.c_str()); }
    int list(const std::string& folder, std::vector<Entry>* entries) override {
        int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return -1;
        DIR* stream = fdopendir(descriptor);
        if (stream == nullptr) {
            close_keeping_errno(descriptor);
            return -1;
        }
        entries->clear();
        // readdir gives nullptr both at the end and on a failure; only errno tells them apart.
        errno = 0;
        while (const dirent* entry = readdir(stream)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                Kind kind = Kind::NONE;
                if (kind_at(descriptor, name, &kind) < 0)
                    break;
                entries->push_back({name, kind});
            }
            errno = 0;
        }
        int failure = errno;
        closedir(stream);
        errno = failure;
        return failure == 0 ? 0 : -1;
    }
    int kind_of(const std::string& path, Kind* kind) override {
        return kind_at(AT_FDCWD, path, kind);
    }
    int read_file(const std::string& path, size_t max, std::string* content) override {
        int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0)
            return -1;
        content->clear();
        char buffer[4096];
        ssize_t got;
        while ((got = read_some(file, buffer, sizeof buffer)) > 0) {
            if (content->size() + static_cast<size_t>(got) > max) {
                got = -1;
                errno = EFBIG;
                break;
            }
            content->append(buffer, static_cast<size_t>(got));
        }
        close_keeping_errno(file);
        return got < 0 ? -1 : 0;
    }
    int read_link(const std::string& path, std::string* target) override {
        char buffer[PATH_MAX];
        ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (length < 0)
            return -1;
        if (static_cast<size_t>(length) == sizeof buffer) {
            errno = ENAMETOOLONG;
            return -1;
        }
        target->assign(buffer, static_cast<size_t>(length));
        return 0;
    }
    int lock(const std::string& path, bool wait) override {
        int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return -1;
        int locked;
        do
            locked = flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB));
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            close_keeping_errno(descriptor);
            return -1;
        }
        return descriptor;
    }

  private:
    // Tells what name (relative to the folder descriptor, or a path with AT_FDCWD) is.
    // Returns 0, or -1 with errno set for any failure but the name's absence.
    static int kind_at(int folder, const std::string& name, Kind* kind) {
        struct stat status;
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return -1;
            *kind = Kind::NONE;
            return 0;
        }
        *kind = S_ISREG(status.st_mode)   ? Kind::FILE
                : S_ISDIR(status.st_mode) ? Kind::FOLDER
                : S_ISLNK(status.st_mode) ? Kind::LINK
                                          : Kind::OTHER;
        return 0;
    }
};

} // namespace

FileWriter& descriptor_writer() {
    static DescriptorWriter writer;
    return writer;
}

Disk& system_disk() {
    static SystemDisk disk;
    return disk;
}

int write_synced_file(Disk& disk, const std::string& path, const std::string& content) {
    int file = disk.create_file(path);
    if (file < 0)
        return -1;
    struct iovec piece = {const_cast<char*>(content.data()), content.size()};
    bool written = disk.write(file, &piece, 1) == 0 && disk.sync(file) == 0;
    int saved = errno;
    if (disk.close(file) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        disk.unlink(path);
        errno = saved;
        return -1;
    }
    return 0;
}

int remove_tree(Disk& disk, const std::string& path) {
    Disk::Kind kind = Disk::Kind::NONE;
    if (disk.kind_of(path, &kind) < 0)
        return -1;
    if (kind == Disk::Kind::NONE)
        return 0;
    if (kind != Disk::Kind::FOLDER)
        return disk.unlink(path);
    std::vector<Disk::Entry> entries;
    if (disk.list(path, &entries) < 0)
        return -1;
    for (const Disk::Entry& entry : entries) {
        std::string inner = path + "/" + entry.name;
        int removed =
            entry.kind == Disk::Kind::FOLDER ? remove_tree(disk, inner) : disk.unlink(inner);
        if (removed < 0 && errno != ENOENT)
            return -1;
    }
    return disk.remove_folder(path);
}

// Returns six random letters and digits, for a hidden name of its own.
static std::string random_suffix() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never expected; a name of this process's own is drawn again while it is taken.
        static unsigned counter = 0;
        return std::to_string(getpid()) + "-" + std::to_string(++counter);
    }
    std::string suffix;
    for (unsigned char byte : bytes)
        suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

std::string create_hidden(const std::string& folder, const char* prefix,
                          const std::function<int(const std::string& path)>& create) {
    // A hundred names taken in a row means something else is wrong.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "/" + prefix + random_suffix();
        if (create(path) == 0)
            return path;
        if (errno != EEXIST)
            return "";
    }
    return "";
}
