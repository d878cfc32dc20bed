#include "server/store/listing.h"

#include "server/local_time.h"
#include "server/printable.h"
#include "server/store/disk.h"
#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* LISTING_HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tcomprobacion\t"
    "segundos_comprobacion\tcomentario\n";

// The first characters with which a spreadsheet takes a field for a formula, and what is put
// before such a field so that it is taken for text.
constexpr const char FORMULA_STARTS[] = "=+-@\t\r";
constexpr char AS_TEXT = '\'';

// How every name in the folder is opened: never through a link, never waiting for a FIFO or a
// device, never kept open by a program started later.
constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A descriptor of the listing's, closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Returns the descriptor, or -1 when it could not be opened.
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// Returns the error text of the folder path that cannot be read, for errno.
std::string unreadable(const std::string& path) {
    return "No se puede leer la carpeta " + path + ": " + strerror(errno);
}

// Returns what mode (as stat gives it) makes of a name.
Disk::Kind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? Disk::Kind::FILE
           : S_ISDIR(mode) ? Disk::Kind::FOLDER
           : S_ISLNK(mode) ? Disk::Kind::LINK
                           : Disk::Kind::OTHER;
}

// Opens the folder name in the folder descriptor at (itself when name is "."). Returns its
// descriptor, or -1 with errno set (ELOOP or ENOTDIR when it is a link or no folder).
int open_folder(int at, const char* name) {
    return openat(at, name, OPEN_FLAGS | O_DIRECTORY);
}

// Reads the names in the folder descriptor (which it leaves open) with what each is, without
// following a link, into entries. Returns 0, or -1 with errno set.
int read_folder(int folder, std::vector<Disk::Entry>* entries) {
    int copy = openat(folder, ".", OPEN_FLAGS | O_DIRECTORY);
    DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
    if (stream == nullptr) {
        if (copy >= 0)
            close(copy);
        return -1;
    }
    int failure = 0;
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
    failure = failure != 0 ? failure : errno;
    closedir(stream);
    errno = failure;
    return failure == 0 ? 0 : -1;
}

// Adds to identifiers the names among entries that are identifiers.
void add_identifiers(const std::vector<Disk::Entry>& entries,
                     std::vector<std::string>* identifiers) {
    for (const Disk::Entry& entry : entries)
        if (valid_identifier(entry.name.c_str(), static_cast<int>(entry.name.size())))
            identifiers->push_back(entry.name);
}

// Reads the file name of the folder descriptor into content, path naming it in error: only a
// regular file, of at most RECORD_READ_MAX bytes. Returns 0, or -1 with error set.
int read_record_file(int folder, const char* name, const std::string& path, std::string* content,
                     std::string* error) {
    Descriptor file(openat(folder, name, OPEN_FLAGS));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
        *error = "No se puede leer " + path + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        *error =
            path + " no es un fichero sino " + kind_name(kind_of(status.st_mode)) + "; no se lee";
        return -1;
    }
    if (status.st_size > static_cast<off_t>(RECORD_READ_MAX)) {
        *error = path + " ocupa " + std::to_string(status.st_size) + " bytes, mas de " +
                 std::to_string(RECORD_READ_MAX) + "; no se lee";
        return -1;
    }
    // One byte more than the most it may hold tells a file that grew meanwhile.
    content->assign(RECORD_READ_MAX + 1, '\0');
    size_t got = 0;
    while (got < content->size()) {
        ssize_t more = read(file.get(), &(*content)[got], content->size() - got);
        if (more < 0 && errno == EINTR)
            continue;
        if (more < 0) {
            *error = "No se puede leer " + path + ": " + strerror(errno);
            return -1;
        }
        if (more == 0)
            break;
        got += static_cast<size_t>(more);
    }
    if (got > RECORD_READ_MAX) {
        *error = path + " ocupa mas de " + std::to_string(RECORD_READ_MAX) + " bytes; no se lee";
        return -1;
    }
    content->resize(got);
    return 0;
}

// Returns field as a spreadsheet takes it for text: after an apostrophe when it would be read
// as a formula.
std::string cell(const std::string& field) {
    if (!field.empty() && strchr(FORMULA_STARTS, field[0]) != nullptr)
        return AS_TEXT + field;
    return field;
}

// Returns the seconds that record's check took, with three decimals.
std::string check_seconds(const VersionRecord& record) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(record.check_milliseconds) / 1000);
    return text;
}

// Returns the line of identifier, whose folder under the root descriptor path names in errors;
// or an empty string with error set when its folder or its latest version cannot be read.
std::string identifier_line(int root, const std::string& path, const std::string& identifier,
                            std::string* error) {
    const std::string folder_path = path + "/" + identifier;
    struct stat status;
    if (fstatat(root, identifier.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return identifier + "\t\t\t\t\t\t\t\t\n"; // a password or a place on the roster only
        *error = unreadable(folder_path);
        return "";
    }
    if (!S_ISDIR(status.st_mode)) {
        *error = folder_path + " no es una carpeta sino " + kind_name(kind_of(status.st_mode)) +
                 "; no se lista";
        return "";
    }
    Descriptor folder(open_folder(root, identifier.c_str()));
    std::vector<Disk::Entry> entries;
    if (folder.get() < 0 || read_folder(folder.get(), &entries) < 0) {
        *error = unreadable(folder_path);
        return "";
    }
    int latest = 0;
    for (const Disk::Entry& entry : entries)
        if (entry.kind == Disk::Kind::FOLDER)
            latest = std::max(latest, version_number(entry.name));
    if (latest == 0)
        return identifier + "\t\t\t\t\t\t\t\t\n";
    const std::string version = version_name(latest);
    const std::string version_path = folder_path + "/" + version;
    Descriptor version_folder(open_folder(folder.get(), version.c_str()));
    if (version_folder.get() < 0) {
        *error = unreadable(version_path);
        return "";
    }
    const std::string record_path = version_path + "/" + RECORD_FILE;
    std::string text;
    if (read_record_file(version_folder.get(), RECORD_FILE, record_path, &text, error) < 0)
        return "";
    VersionRecord record;
    if (parse_record(text, &record) < 0) {
        *error = record_path + " no es un registro de entrega; no se lista";
        return "";
    }
    const std::string fields[] = {identifier,
                                  version,
                                  iso_time(record.committed),
                                  std::to_string(record.files.size()),
                                  std::to_string(total_size(record)),
                                  record.late ? "si" : "no",
                                  printable_again(record.check_verdict),
                                  record.checked ? check_seconds(record) : "",
                                  printable_again(record.comment)};
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty())
            line += '\t';
        line += cell(field);
    }
    return line + "\n";
}

} // namespace

int print_listing(const std::string& root, const std::vector<std::string>& roster, FILE* out,
                  std::vector<std::string>* errors) {
    // The staff may name the folder through a link (a service's state folder is one); nothing
    // below it is reached through one, so the listing starts where the link leads.
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr) {
        errors->push_back(unreadable(root));
        return -1;
    }
    Descriptor top(open_folder(AT_FDCWD, real));
    std::vector<Disk::Entry> entries;
    if (top.get() < 0 || read_folder(top.get(), &entries) < 0) {
        errors->push_back(unreadable(root));
        return -1;
    }
    std::vector<std::string> identifiers = roster;
    add_identifiers(entries, &identifiers);
    const std::string passwords_path = root + "/" + PASSWORD_FOLDER;
    Descriptor passwords(open_folder(top.get(), PASSWORD_FOLDER));
    entries.clear();
    if (passwords.get() < 0 ? errno != ENOENT : read_folder(passwords.get(), &entries) < 0) {
        errors->push_back(unreadable(passwords_path));
        return -1;
    }
    add_identifiers(entries, &identifiers);
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());

    bool whole = true;
    fputs(LISTING_HEADER, out);
    for (const std::string& identifier : identifiers) {
        std::string error;
        std::string line = identifier_line(top.get(), root, identifier, &error);
        if (line.empty()) {
            errors->push_back(error);
            whole = false;
        }
        fputs(line.c_str(), out);
    }
    if (fflush(out) != 0 || ferror(out)) {
        errors->push_back(std::string("No se puede escribir el listado: ") + strerror(errno));
        return -1;
    }
    return whole ? 0 : -1;
}
