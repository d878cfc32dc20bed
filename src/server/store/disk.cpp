/*
 * Builds the store's compound disk operations (synced files, tree removal, hidden names) out of
 * the single steps of a Disk, so they work on whichever disk is passed in. Failures travel as -1
 * or an empty string with the cause in errno, which the helpers read to tell an absent or taken
 * name from a real error.
 */
#include "server/store/disk.h"

#include "protocol/io.h"

#include <cerrno>
#include <string>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Plain descriptors, through the system calls.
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

} // namespace

FileWriter& descriptor_writer() {
    // Made on the first call and shared by every caller; it has no fields, so nothing passes
    // between them.
    static DescriptorWriter writer;
    return writer;
}

int Disk::open_folder(const std::string&) {
    errno = ENOTSUP;
    return -1;
}

const char* kind_name(Disk::Kind kind) {
    switch (kind) {
    case Disk::Kind::NONE:
        return "nada";
    case Disk::Kind::FILE:
        return "un fichero";
    case Disk::Kind::FOLDER:
        return "una carpeta";
    case Disk::Kind::LINK:
        return "un enlace simbolico";
    case Disk::Kind::OTHER:
        break;
    }
    return "un fichero especial";
}

// Only the file's content is synced here: the caller must still sync the folder for the new name
// to last.
int write_synced_file(Disk& disk, const std::string& path, const std::string& content,
                      Readers readers) {
    int file = readers == Readers::GROUP ? disk.create_file(path) : disk.create_private_file(path);
    if (file < 0)
        return -1;
    struct iovec piece = {const_cast<char*>(content.data()), content.size()};
    bool written = disk.write(file, &piece, 1) == 0 && disk.sync(file) == 0;
    // Kept now because close and unlink below may overwrite errno; the first failure is the one
    // reported.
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

int read_file_if_any(Disk& disk, const std::string& path, size_t max, std::string* content) {
    if (disk.read_file(path, max, content) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

int remove_tree(Disk& disk, const std::string& path) {
    Disk::Status status;
    if (disk.status_of(path, &status) < 0)
        return -1;
    if (status.kind == Disk::Kind::NONE)
        return 0;
    if (status.kind != Disk::Kind::FOLDER)
        return disk.unlink(path);
    std::vector<Disk::Entry> entries;
    if (disk.list(path, &entries) < 0)
        return -1;
    // Contents go before their folder, since remove_folder takes only an empty one. A name already
    // gone (ENOENT) is passed over; another failure stops the walk with the tree partly removed.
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
    // sizeof counts the closing NUL, hence the 1 taken off, leaving 62 letters: byte 200 gives
    // index 14, "o".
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
        // Only a taken name is worth another draw, so create must leave EEXIST in errno for that
        // case alone.
        if (errno != EEXIST)
            return "";
    }
    return "";
}
