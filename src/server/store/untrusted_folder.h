// Reading a storage folder as the staff's commands do: as root or as a member of the staff,
// over a folder that the service's user can write. Nothing read there is trusted: no link is
// followed, no FIFO or device is waited for, only regular files are read, and each of them only
// up to a bound.
#pragma once

#include "server/store/disk.h"
#include "server/store/manifest.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <vector>

// A descriptor, closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Returns the descriptor, or -1 when it could not be opened.
    int get() const { return descriptor_; }
    // Returns the descriptor, no longer closed here.
    int release() {
        int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

  private:
    int descriptor_;
};

// How every name in the folder is opened: never through a link, never waiting for a FIFO or a
// device, never kept open by a program started later.
constexpr int UNTRUSTED_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Returns the error text of the folder path that cannot be read, for errno.
std::string unreadable(const std::string& path);

// Opens the folder that root names, through a link of the staff's if it is one (a service's
// state folder often is), and reads its names into entries. Returns its descriptor, or -1 with
// errors told of it.
int open_root(const std::string& root, std::vector<Disk::Entry>* entries,
              std::vector<std::string>* errors);

// Opens the folder name in the folder descriptor at (itself when name is "."). Returns its
// descriptor, or -1 with errno set (ELOOP or ENOTDIR when it is a link or no folder).
int open_folder(int at, const char* name);

// Reads the names in the folder descriptor (which it leaves open) with what each is, without
// following a link, into entries. Returns 0, or -1 with errno set.
int read_folder(int folder, std::vector<Disk::Entry>* entries);

// Adds to identifiers the names among entries that are identifiers.
void add_identifiers(const std::vector<Disk::Entry>& entries,
                     std::vector<std::string>* identifiers);

// Opens the file name of the folder descriptor for reading, path naming it in error: only a
// regular file, of at most most bytes; its size goes to size. Returns the descriptor, or -1
// with error set.
int open_regular_file(int folder, const char* name, const std::string& path, size_t most,
                      int64_t* size, std::string* error);

// Reads at most size bytes of the file descriptor into bytes, path naming it in error. Returns
// the bytes read (0 at its end), or -1 with error set.
ssize_t read_file_part(int file, char* bytes, size_t size, const std::string& path,
                       std::string* error);

// Reads the file name of the folder descriptor into content, path naming it in error: only a
// regular file, of at most most bytes. Returns 0, or -1 with error set.
int read_small_file(int folder, const char* name, const std::string& path, size_t most,
                    std::string* content, std::string* error);

// What open_identifier finds of an identifier's folder.
struct IdentifierFolder {
    int folder = -1;          // its descriptor, the caller's to close; -1 when it has none
    std::vector<int> numbers; // its versions' numbers, latest first
};

// Opens the folder identifier under the descriptor root, path naming root in error, and finds
// its versions, into found. An identifier without a folder (only a password, or only a place on
// the roster) has none. Returns 0, or -1 with error set when the folder is not one (ending with
// skipped, the caller's words for what it then leaves out) or cannot be read.
int open_identifier(int root, const std::string& path, const std::string& identifier,
                    const char* skipped, IdentifierFolder* found, std::string* error);

// A version read back from an identifier's folder: its folder's descriptor (the caller's to
// close), its path as errors name it, its entrega.txt as stored, and what that says.
struct StoredVersion {
    int folder = -1;
    std::string path;
    std::string text;
    VersionRecord record;
};

// Opens version number of the folder descriptor identifier_folder (path naming it) and reads its
// entrega.txt, at most RECORD_READ_MAX bytes, into version; a text that is no record is refused
// with skipped (when given) after the reason. Returns 1, 0 when the version is not there, or -1
// with error set.
int read_stored_version(int identifier_folder, const std::string& path, int number,
                        const char* skipped, StoredVersion* version, std::string* error);
