/*
 * Reads a storage tree by descriptor and name, and turns what goes wrong into Spanish text for the
 * caller. open_root gives the starting descriptor and its entries, add_identifiers picks names
 * from them, open_identifier lists one identifier's versions, and read_stored_version loads a
 * version's record through read_small_file. Below the root, names are opened relative to an
 * already open folder; the path strings passed along serve the messages. Descriptors handed back
 * on success are the caller's to close.
 */
#include "server/store/untrusted_folder.h"

#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

Descriptor::~Descriptor() {
    if (descriptor_ >= 0)
        close(descriptor_);
}

// Returns what mode (as stat gives it) makes of a name.
static Disk::Kind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? Disk::Kind::FILE
           : S_ISDIR(mode) ? Disk::Kind::FOLDER
           : S_ISLNK(mode) ? Disk::Kind::LINK
                           : Disk::Kind::OTHER;
}

// Uses the errno of the failed call, so call it before anything that may change errno.
std::string unreadable(const std::string& path) {
    return "No se puede leer la carpeta " + path + ": " + strerror(errno);
}

int open_root(const std::string& root, std::vector<Disk::Entry>* entries,
              std::vector<std::string>* errors) {
    // The staff may name the folder through a link; nothing below it is reached through one,
    // so the reading starts where the link leads.
    char real[PATH_MAX];
    // When realpath fails, the -1 opens nothing and its errno is still there for unreadable.
    Descriptor folder(realpath(root.c_str(), real) == nullptr ? -1 : open_folder(AT_FDCWD, real));
    if (folder.get() < 0 || read_folder(folder.get(), entries) < 0) {
        errors->push_back(unreadable(root));
        return -1;
    }
    return folder.release();
}

int open_folder(int at, const char* name) {
    return openat(at, name, UNTRUSTED_OPEN_FLAGS | O_DIRECTORY);
}

// Appends to entries without clearing them; after a failure they may hold the names read so far.
int read_folder(int folder, std::vector<Disk::Entry>* entries) {
    // closedir closes the descriptor given to fdopendir, so the stream gets one of its own: folder
    // stays open for the caller, and its read position is not moved.
    int copy = openat(folder, ".", UNTRUSTED_OPEN_FLAGS | O_DIRECTORY);
    DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
    if (stream == nullptr) {
        if (copy >= 0)
            close(copy);
        return -1;
    }
    int failure = 0;
    // readdir returns nullptr at the end and on failure alike; errno, zeroed before each call,
    // tells which.
    errno = 0;
    while (const dirent* entry = readdir(stream)) {
        struct stat status;
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                failure = errno;
                break;
            }
            entries->push_back({entry->d_name, kind_of(status.st_mode), status.st_uid});
        }
        errno = 0;
    }
    // A failed fstatat comes first; otherwise errno is what the last readdir left. It is saved
    // because closedir may change it.
    failure = failure != 0 ? failure : errno;
    closedir(stream);
    errno = failure;
    return failure == 0 ? 0 : -1;
}

// Judges names alone, not kinds: a link or file with a valid name passes, and open_identifier then
// reports it. Names with a dot, such as staging folders, drop out.
void add_identifiers(const std::vector<Disk::Entry>& entries,
                     std::vector<std::string>* identifiers) {
    for (const Disk::Entry& entry : entries)
        if (valid_identifier(entry.name.c_str(), static_cast<int>(entry.name.size())))
            identifiers->push_back(entry.name);
}

int open_regular_file(int folder, const char* name, const std::string& path, size_t most,
                      int64_t* size, std::string* error) {
    int file = openat(folder, name, UNTRUSTED_OPEN_FLAGS);
    struct stat status;
    // Kind and size are taken from the open descriptor, so they belong to the file that will be
    // read even if its name is replaced meanwhile.
    if (file < 0 || fstat(file, &status) != 0) {
        *error = "No se puede leer " + path + ": " + strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *error =
            path + " no es un fichero sino " + kind_name(kind_of(status.st_mode)) + "; no se lee";
    } else if (static_cast<uint64_t>(status.st_size) > most) {
        *error = path + " ocupa " + std::to_string(status.st_size) + " bytes, mas de " +
                 std::to_string(most) + "; no se lee";
    } else {
        *size = status.st_size;
        return file;
    }
    if (file >= 0)
        close(file);
    return -1;
}

// May return fewer bytes than size, and 0 at the end of the file, so callers that want everything
// must loop.
ssize_t read_file_part(int file, char* bytes, size_t size, const std::string& path,
                       std::string* error) {
    ssize_t got;
    do
        got = read(file, bytes, size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        *error = "No se puede leer " + path + ": " + strerror(errno);
    return got;
}

int read_small_file(int folder, const char* name, const std::string& path, size_t most,
                    std::string* content, std::string* error) {
    int64_t size = 0;
    Descriptor file(open_regular_file(folder, name, path, most, &size, error));
    if (file.get() < 0)
        return -1;
    // One byte more than the most it may hold tells a file that grew meanwhile.
    content->assign(most + 1, '\0');
    size_t got = 0;
    while (got < content->size()) {
        ssize_t more =
            read_file_part(file.get(), &(*content)[got], content->size() - got, path, error);
        if (more < 0)
            return -1;
        if (more == 0)
            break;
        got += static_cast<size_t>(more);
    }
    // With most 10 the buffer has 11 bytes: a file grown to 12 fills it, got is 11 and it is
    // refused, while one of exactly 10 passes.
    if (got > most) {
        *error = path + " ocupa mas de " + std::to_string(most) + " bytes; no se lee";
        return -1;
    }
    content->resize(got);
    return 0;
}

// An absent identifier returns 0 with found untouched, so the result alone does not tell it from
// an opened one. skipped ends the message and must not be null here.
int open_identifier(int root, const std::string& path, const std::string& identifier,
                    const char* skipped, IdentifierFolder* found, std::string* error) {
    const std::string folder_path = path + "/" + identifier;
    struct stat status;
    if (fstatat(root, identifier.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        *error = unreadable(folder_path);
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        *error = folder_path + " no es una carpeta sino " + kind_name(kind_of(status.st_mode)) +
                 "; " + skipped;
        return -1;
    }
    Descriptor folder(open_folder(root, identifier.c_str()));
    std::vector<Disk::Entry> entries;
    if (folder.get() < 0 || read_folder(folder.get(), &entries) < 0) {
        *error = unreadable(folder_path);
        return -1;
    }
    for (const Disk::Entry& entry : entries)
        if (entry.kind == Disk::Kind::FOLDER && version_number(entry.name) > 0)
            found->numbers.push_back(version_number(entry.name));
    // Newest first: 1, 3, 2 becomes 3, 2, 1.
    std::sort(found->numbers.begin(), found->numbers.end(), std::greater<int>());
    found->folder = folder.release();
    return 0;
}

// Returns 1 when the record was read, 0 when the version's folder is absent, -1 with error set
// otherwise. A missing record inside an existing folder is an error, not an absence. skipped may
// be null.
int read_stored_version(int identifier_folder, const std::string& path, int number,
                        const char* skipped, StoredVersion* version, std::string* error) {
    version->path = path + "/" + version_name(number);
    version->folder = open_folder(identifier_folder, version_name(number).c_str());
    if (version->folder < 0) {
        // A version listed earlier may be gone by now, since a commit removes those beyond the
        // number kept.
        if (errno == ENOENT)
            return 0;
        *error = unreadable(version->path);
        return -1;
    }
    const std::string record_path = version->path + "/" + RECORD_FILE;
    if (read_small_file(version->folder, RECORD_FILE, record_path, RECORD_READ_MAX, &version->text,
                        error) < 0)
        return -1;
    if (parse_record(version->text, &version->record) < 0) {
        *error = record_path + " no es un registro de entrega";
        if (skipped != nullptr)
            *error += std::string("; ") + skipped;
        return -1;
    }
    return 1;
}
