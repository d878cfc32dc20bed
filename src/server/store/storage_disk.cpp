#include "server/store/storage_disk.h"

#include "protocol/io.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// How a name below the root is reached: beneath it, through no link of any kind.
constexpr unsigned long long BENEATH_ONLY =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Closes descriptor, keeping the errno of what was done with it.
void close_keeping_errno(int descriptor) {
    int saved = errno;
    ::close(descriptor);
    errno = saved;
}

// A descriptor of the disk's own, closed when it goes (keeping errno).
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0)
            close_keeping_errno(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Returns the descriptor, or -1 when it could not be opened.
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// Opens relative beneath the folder descriptor with flags, through no link. Returns the
// descriptor, or -1 with errno set (ENOSYS on a kernel without openat2).
int open_beneath(int folder, const char* relative, int flags) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = BENEATH_ONLY;
    return static_cast<int>(syscall(SYS_openat2, folder, relative, &how, sizeof how));
}

// Tells what name in the folder descriptor is (the folder itself for an empty name), without
// following a link, into status (kind NONE when nothing). Returns 0, or -1 with errno set for
// any failure but the name's absence.
int status_at(int folder, const char* name, Disk::Status* status) {
    struct stat seen;
    int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (fstatat(folder, name, &seen, flags) != 0) {
        if (errno != ENOENT)
            return -1;
        *status = {};
        return 0;
    }
    status->kind = S_ISREG(seen.st_mode)   ? Disk::Kind::FILE
                   : S_ISDIR(seen.st_mode) ? Disk::Kind::FOLDER
                   : S_ISLNK(seen.st_mode) ? Disk::Kind::LINK
                                           : Disk::Kind::OTHER;
    status->owner = seen.st_uid;
    status->mode = seen.st_mode & 07777;
    status->size = seen.st_size;
    return 0;
}

// A path of the disk taken apart, relative to the root: the whole of it ("." for the root),
// the folder that holds its last name ("." for a name in the root), and that name (empty for
// the root itself).
struct Place {
    std::string relative;
    std::string folder;
    std::string name;
};

// The machine's file system below one folder, through the system calls; handles are
// descriptors.
class StorageDisk final : public Disk {
  public:
    bool handles_are_descriptors() const override { return true; }
    StorageDisk(std::string root, int root_descriptor, bool beneath)
        : root_path_(std::move(root)), root_(root_descriptor), beneath_(beneath), user_(geteuid()) {
    }
    ~StorageDisk() override { ::close(root_); }
    StorageDisk(const StorageDisk&) = delete;
    StorageDisk& operator=(const StorageDisk&) = delete;

    int make_folder(const std::string& path) override { return make_with(path, FOLDER_MODE); }
    int make_private_folder(const std::string& path) override {
        return make_with(path, PRIVATE_FOLDER_MODE);
    }
    int create_file(const std::string& path) override { return create_with(path, FILE_MODE); }
    int create_private_file(const std::string& path) override {
        return create_with(path, PRIVATE_FILE_MODE);
    }
    int give_to_group(const std::string& path, gid_t group, mode_t mode) override {
        Descriptor named(open_path(path, O_RDONLY | O_NONBLOCK));
        return named.get() < 0 || fchown(named.get(), static_cast<uid_t>(-1), group) < 0 ||
                       fchmod(named.get(), mode) < 0
                   ? -1
                   : 0;
    }
    int write(int handle, const struct iovec* pieces, int count) override {
        return descriptor_writer().write(handle, pieces, count);
    }
    int sync(int handle) override { return descriptor_writer().sync(handle); }
    int close(int handle) override { return descriptor_writer().close(handle); }
    int open_folder(const std::string& path) override {
        return open_path(path, O_RDONLY | O_DIRECTORY);
    }
    int sync_folder(const std::string& path) override {
        Descriptor folder(open_path(path, O_RDONLY | O_DIRECTORY));
        return folder.get() < 0 ? -1 : ::fsync(folder.get());
    }
    int rename_new(const std::string& from, const std::string& to) override {
        return rename_with(from, to, RENAME_NOREPLACE);
    }
    int rename_over(const std::string& from, const std::string& to) override {
        return rename_with(from, to, 0);
    }
    int link(const std::string& from, const std::string& to) override {
        Place source, target;
        Descriptor source_folder(open_holder(from, &source));
        if (source_folder.get() < 0)
            return -1;
        Descriptor target_folder(open_holder(to, &target));
        if (target_folder.get() < 0)
            return -1;
        // Without AT_SYMLINK_FOLLOW: a link named from gets a second name, not what it points at.
        return linkat(source_folder.get(), source.name.c_str(), target_folder.get(),
                      target.name.c_str(), 0);
    }
    int symlink(const std::string& target, const std::string& path) override {
        Place place;
        Descriptor folder(open_holder(path, &place));
        return folder.get() < 0 ? -1 : symlinkat(target.c_str(), folder.get(), place.name.c_str());
    }
    int unlink(const std::string& path) override { return remove_with(path, 0); }
    int remove_folder(const std::string& path) override { return remove_with(path, AT_REMOVEDIR); }
    int list(const std::string& folder, std::vector<Entry>* entries) override;
    int status_of(const std::string& path, Status* status) override;
    int read_file(const std::string& path, size_t max, std::string* content) override;
    int read_link(const std::string& path, std::string* target) override;
    int lock(const std::string& path, bool wait) override;
    int free_bytes(int64_t* free, int64_t* total) override;
    uid_t user() const override { return user_; }

  private:
    int place_of(const std::string& path, Place* place) const;
    int open_relative(const std::string& relative, int flags) const;
    int walk(const std::string& relative, int flags) const;
    int open_path(const std::string& path, int flags) const;
    int open_holder(const std::string& path, Place* place) const;
    int make_with(const std::string& path, mode_t mode);
    int create_with(const std::string& path, mode_t mode);
    int rename_with(const std::string& from, const std::string& to, unsigned flags);
    int remove_with(const std::string& path, int flags);

    std::string root_path_;
    int root_;     // the root, open from the start
    bool beneath_; // the kernel has openat2; without it, walk() reaches every name
    uid_t user_;
};

// Takes path apart into place. Returns 0, or -1 with errno set: ENOENT when it is neither the
// root nor below it, EINVAL when a name in it is empty, "." or "..".
int StorageDisk::place_of(const std::string& path, Place* place) const {
    if (path == root_path_) {
        *place = {".", "", ""};
        return 0;
    }
    if (path.size() <= root_path_.size() || path.compare(0, root_path_.size(), root_path_) != 0 ||
        path[root_path_.size()] != '/') {
        errno = ENOENT;
        return -1;
    }
    place->relative = path.substr(root_path_.size() + 1);
    size_t last = place->relative.rfind('/');
    place->folder = last == std::string::npos ? "." : place->relative.substr(0, last);
    place->name = place->relative.substr(last == std::string::npos ? 0 : last + 1);
    for (size_t start = 0;;) {
        size_t end = place->relative.find('/', start);
        std::string name =
            place->relative.substr(start, end == std::string::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return -1;
        }
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

// Opens relative (as place_of gives it) below the root with flags, through no link. Returns the
// descriptor, or -1 with errno set.
int StorageDisk::open_relative(const std::string& relative, int flags) const {
    return beneath_ ? open_beneath(root_, relative.c_str(), flags) : walk(relative, flags);
}

// Opens relative as open_relative does, on a kernel without openat2: one name at a time from
// the root, each folder on the way with O_NOFOLLOW (where a link is no folder: ENOTDIR), the
// last name with flags and O_NOFOLLOW (a link fails there: ELOOP, or ENOTDIR for a folder). The
// names are never "." or ".." (place_of refuses them), so that no step leaves the root, and a
// link is never followed: as strict as openat2's RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS.
// Returns the descriptor, or -1 with errno set.
int StorageDisk::walk(const std::string& relative, int flags) const {
    if (relative == ".")
        return openat(root_, ".", flags | O_CLOEXEC);
    int at = root_;
    for (size_t start = 0;;) {
        size_t end = relative.find('/', start);
        bool last = end == std::string::npos;
        std::string name = relative.substr(start, last ? end : end - start);
        int next = openat(at, name.c_str(),
                          (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        if (at != root_)
            close_keeping_errno(at);
        if (next < 0 || last)
            return next;
        at = next;
        start = end + 1;
    }
}

// Opens path itself with flags. Returns the descriptor, or -1 with errno set.
int StorageDisk::open_path(const std::string& path, int flags) const {
    Place place;
    return place_of(path, &place) < 0 ? -1 : open_relative(place.relative, flags);
}

// Opens the folder that holds path's last name, for the calls that act on that name alone,
// into place. Returns the descriptor, or -1 with errno set (EBUSY for the root itself, whose
// name is not the disk's).
int StorageDisk::open_holder(const std::string& path, Place* place) const {
    if (place_of(path, place) < 0)
        return -1;
    if (place->name.empty()) {
        errno = EBUSY;
        return -1;
    }
    return open_relative(place->folder, O_PATH | O_DIRECTORY);
}

// Creates the folder path with mode. Returns 0, or -1 with errno set.
int StorageDisk::make_with(const std::string& path, mode_t mode) {
    Place place;
    Descriptor folder(open_holder(path, &place));
    return folder.get() < 0 ? -1 : mkdirat(folder.get(), place.name.c_str(), mode);
}

// Creates the new file path for writing with mode. Returns its descriptor, or -1 with errno set.
int StorageDisk::create_with(const std::string& path, mode_t mode) {
    Place place;
    Descriptor folder(open_holder(path, &place));
    if (folder.get() < 0)
        return -1;
    return openat(folder.get(), place.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Renames from to to with the flags of renameat2. Returns 0, or -1 with errno set.
int StorageDisk::rename_with(const std::string& from, const std::string& to, unsigned flags) {
    Place source, target;
    Descriptor source_folder(open_holder(from, &source));
    if (source_folder.get() < 0)
        return -1;
    Descriptor target_folder(open_holder(to, &target));
    if (target_folder.get() < 0)
        return -1;
    return renameat2(source_folder.get(), source.name.c_str(), target_folder.get(),
                     target.name.c_str(), flags);
}

// Removes the name path with the flags of unlinkat. Returns 0, or -1 with errno set.
int StorageDisk::remove_with(const std::string& path, int flags) {
    Place place;
    Descriptor folder(open_holder(path, &place));
    return folder.get() < 0 ? -1 : unlinkat(folder.get(), place.name.c_str(), flags);
}

int StorageDisk::list(const std::string& folder, std::vector<Entry>* entries) {
    int descriptor = open_path(folder, O_RDONLY | O_DIRECTORY);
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
            Status status;
            if (status_at(descriptor, name.c_str(), &status) < 0)
                break;
            entries->push_back({name, status.kind, status.owner});
        }
        errno = 0;
    }
    int failure = errno;
    closedir(stream);
    errno = failure;
    return failure == 0 ? 0 : -1;
}

int StorageDisk::status_of(const std::string& path, Status* status) {
    if (path == root_path_)
        return status_at(root_, "", status);
    Place place;
    Descriptor folder(open_holder(path, &place));
    if (folder.get() < 0) {
        // As lstat: a missing folder on the way is the name's absence too.
        if (errno != ENOENT)
            return -1;
        *status = {};
        return 0;
    }
    return status_at(folder.get(), place.name.c_str(), status);
}

int StorageDisk::read_file(const std::string& path, size_t max, std::string* content) {
    // Without blocking: a FIFO put in the folder opens at once, and is then refused.
    Descriptor file(open_path(path, O_RDONLY | O_NONBLOCK));
    if (file.get() < 0)
        return -1;
    struct stat status {};
    if (fstat(file.get(), &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(status.st_size) > max) {
        errno = EFBIG;
        return -1;
    }
    content->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read_some(file.get(), buffer, sizeof buffer)) > 0) {
        if (content->size() + static_cast<size_t>(got) > max) {
            errno = EFBIG;
            return -1;
        }
        content->append(buffer, static_cast<size_t>(got));
    }
    return got < 0 ? -1 : 0;
}

int StorageDisk::read_link(const std::string& path, std::string* target) {
    if (path == root_path_) {
        errno = EINVAL;
        return -1;
    }
    Place place;
    Descriptor folder(open_holder(path, &place));
    if (folder.get() < 0)
        return -1;
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(folder.get(), place.name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return -1;
    if (static_cast<size_t>(length) == sizeof buffer) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target->assign(buffer, static_cast<size_t>(length));
    return 0;
}

int StorageDisk::lock(const std::string& path, bool wait) {
    int descriptor = open_path(path, O_RDONLY | O_DIRECTORY);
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

int StorageDisk::free_bytes(int64_t* free, int64_t* total) {
    struct statvfs system {};
    if (fstatvfs(root_, &system) != 0)
        return -1;
    // What an unprivileged writer may still take (f_bavail), not the blocks kept for root.
    *free = static_cast<int64_t>(system.f_bavail) * static_cast<int64_t>(system.f_frsize);
    *total = static_cast<int64_t>(system.f_blocks) * static_cast<int64_t>(system.f_frsize);
    return 0;
}

} // namespace

std::unique_ptr<Disk> open_storage_disk(const std::string& root) {
    int descriptor = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    // A kernel without openat2 (before Linux 5.6) answers ENOSYS: its disk walks instead.
    int probe = open_beneath(descriptor, ".", O_PATH | O_DIRECTORY);
    bool beneath = probe >= 0 || errno != ENOSYS;
    if (probe >= 0)
        ::close(probe);
    return std::make_unique<StorageDisk>(root, descriptor, beneath);
}
