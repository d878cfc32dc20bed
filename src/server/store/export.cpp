#include "server/store/export.h"

#include "protocol/io.h"
#include "server/local_time.h"
#include "server/store/digest.h"
#include "server/store/layout.h"
#include "server/store/listing.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"
#include "server/store/untrusted_folder.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* INDEX_HEADER =
    "identificador\tversion\tfecha\tfuera_de_plazo\tficheros\tsha256_entrega\n";
// What is put after the destination's name while the export is made.
constexpr const char* PARTIAL_SUFFIX = ".parcial-XXXXXX";
// What the export is read and written in.
constexpr size_t COPY_BLOCK = 1 << 16;
// The modes of what the export makes, less the file-creation mask.
constexpr mode_t EXPORT_FOLDER_MODE = 0750;
constexpr mode_t EXPORT_FILE_MODE = 0640;

// Where the export goes: a folder or one archive, made entry by entry. Each function returns 0,
// or -1 with error set.
class ExportWriter {
  public:
    virtual ~ExportWriter() = default;
    // Makes the folder name (an identifier's) for the files that follow.
    virtual int add_folder(const std::string& name, std::string* error) = 0;
    // Starts the file path (under a folder added before) of size bytes, last changed at when.
    virtual int start_file(const std::string& path, int64_t size, time_t when,
                           std::string* error) = 0;
    // Adds size bytes to the file started last.
    virtual int write(const char* bytes, size_t size, std::string* error) = 0;
    // Ends the file started last.
    virtual int end_file(std::string* error) = 0;
    // Ends the export, every byte of it on the disk.
    virtual int finish(std::string* error) = 0;
};

// Returns the error text of writing the export's path for errno.
std::string unwritable(const std::string& path) {
    return "No se puede escribir " + path + ": " + strerror(errno);
}

// Syncs and closes the descriptor *fd, which is -1 afterwards. Returns 0, or -1 with errno set
// when either failed.
int sync_and_close(int* fd) {
    int synced = fsync(*fd);
    int error = errno;
    int closed = close(*fd);
    *fd = -1;
    if (synced < 0)
        errno = error;
    return synced < 0 || closed < 0 ? -1 : 0;
}

// Makes the names in the folder open on descriptor folder last. Returns 0, or -1.
int sync_names(int folder) {
    Descriptor entries(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return entries.get() >= 0 && fsync(entries.get()) == 0 ? 0 : -1;
}

// Makes the name path last in the folder that holds it. Returns 0, or -1.
int sync_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return opened.get() >= 0 && fsync(opened.get()) == 0 ? 0 : -1;
}

// The export as a folder: the identifiers' folders and the index under the folder descriptor
// made for it.
class FolderWriter : public ExportWriter {
  public:
    FolderWriter(int folder, std::string path) : folder_(folder), path_(std::move(path)) {}
    ~FolderWriter() override {
        for (int descriptor : {file_, current_})
            if (descriptor >= 0)
                close(descriptor);
    }

    int add_folder(const std::string& name, std::string* error) override {
        // The folder before names its files once it is synced after them.
        if (end_folder(error) < 0)
            return -1;
        if (mkdirat(folder_, name.c_str(), EXPORT_FOLDER_MODE) < 0) {
            *error = unwritable(path_ + "/" + name);
            return -1;
        }
        current_ = openat(folder_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        current_path_ = path_ + "/" + name;
        if (current_ < 0) {
            *error = unwritable(current_path_);
            return -1;
        }
        return 0;
    }
    int start_file(const std::string& path, int64_t, time_t, std::string* error) override {
        file_ = openat(folder_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       EXPORT_FILE_MODE);
        file_path_ = path_ + "/" + path;
        if (file_ < 0) {
            *error = unwritable(file_path_);
            return -1;
        }
        return 0;
    }
    int write(const char* bytes, size_t size, std::string* error) override {
        if (write_full(file_, bytes, size) < 0) {
            *error = unwritable(file_path_);
            return -1;
        }
        return 0;
    }
    int end_file(std::string* error) override {
        if (sync_and_close(&file_) < 0) {
            *error = unwritable(file_path_);
            return -1;
        }
        return 0;
    }
    int finish(std::string* error) override {
        // The last identifier's folder, then the export's own, which names them; syncfs would
        // reach the whole file system.
        if (end_folder(error) < 0)
            return -1;
        if (sync_names(folder_) < 0) {
            *error = unwritable(path_);
            return -1;
        }
        return 0;
    }

  private:
    // Syncs the identifier's folder last added, if any, so that its files' names last. Returns
    // 0, or -1 with the error set.
    int end_folder(std::string* error) {
        if (current_ < 0)
            return 0;
        if (sync_and_close(&current_) < 0) {
            *error = unwritable(current_path_);
            return -1;
        }
        return 0;
    }

    int folder_;
    std::string path_;
    int file_ = -1;
    std::string file_path_;
    int current_ = -1; // the identifier's folder last added
    std::string current_path_;
};

// The export as one POSIX tar archive, written by libarchive to the file descriptor made for
// it.
class TarWriter : public ExportWriter {
  public:
    TarWriter(int file, std::string path)
        : file_(file), path_(std::move(path)), archive_(archive_write_new()) {
        opened_ = archive_ != nullptr &&
                  archive_write_set_format_pax_restricted(archive_) == ARCHIVE_OK &&
                  archive_write_open_fd(archive_, file_) == ARCHIVE_OK;
    }
    ~TarWriter() override {
        if (archive_ != nullptr)
            archive_write_free(archive_);
    }

    int add_folder(const std::string& name, std::string* error) override {
        return add_entry(name, AE_IFDIR, EXPORT_FOLDER_MODE, 0, time(nullptr), error);
    }
    int start_file(const std::string& path, int64_t size, time_t when,
                   std::string* error) override {
        return add_entry(path, AE_IFREG, EXPORT_FILE_MODE, size, when, error);
    }
    int write(const char* bytes, size_t size, std::string* error) override {
        if (archive_write_data(archive_, bytes, size) != static_cast<la_ssize_t>(size))
            return failed(error);
        return 0;
    }
    int end_file(std::string* error) override {
        return archive_write_finish_entry(archive_) == ARCHIVE_OK ? 0 : failed(error);
    }
    int finish(std::string* error) override {
        if (archive_write_close(archive_) != ARCHIVE_OK)
            return failed(error);
        if (fsync(file_) < 0) {
            *error = unwritable(path_);
            return -1;
        }
        return 0;
    }

  private:
    // Adds the header of the entry path of type, mode, size and time. Returns 0, or -1 with
    // error set.
    int add_entry(const std::string& path, unsigned type, mode_t mode, int64_t size, time_t when,
                  std::string* error) {
        if (!opened_)
            return failed(error);
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        if (!entry)
            return failed(error);
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), mode);
        archive_entry_set_size(entry.get(), size);
        archive_entry_set_mtime(entry.get(), when, 0);
        return archive_write_header(archive_, entry.get()) == ARCHIVE_OK ? 0 : failed(error);
    }
    // Returns -1 with error set to what libarchive says went wrong.
    int failed(std::string* error) {
        const char* why = archive_ == nullptr ? nullptr : archive_error_string(archive_);
        *error = "No se puede escribir " + path_ + ": " + (why ? why : strerror(errno));
        return -1;
    }

    int file_;
    std::string path_;
    archive* archive_;
    bool opened_ = false;
};

// Returns true when name may be a stored file's: a name of the folder itself, not a path.
bool file_name_of_version(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name != SUMS_FILE && name != RECORD_FILE;
}

// One version read for the export: as stored, and the digest of its entrega.txt.
struct Version {
    StoredVersion stored;
    std::string record_digest;
};

// Reads the version number of the identifier folder (path naming it) into version: its
// record, and its SHA256SUMS checked against the record. Returns 0, or -1 with error set.
int read_version(int identifier_folder, const std::string& path, int number, Version* version,
                 std::string* error) {
    StoredVersion& stored = version->stored;
    int read = read_stored_version(identifier_folder, path, number, nullptr, &stored, error);
    if (read <= 0) {
        if (read == 0)
            *error = unreadable(stored.path);
        return -1;
    }
    std::string sums;
    if (read_small_file(stored.folder, SUMS_FILE, stored.path + "/" + SUMS_FILE, RECORD_READ_MAX,
                        &sums, error) < 0)
        return -1;
    for (const VersionFile& file : stored.record.files)
        if (!file_name_of_version(file.name)) {
            *error = stored.path + "/" + RECORD_FILE + " nombra un fichero que no es suyo";
            return -1;
        }
    if (sums != sums_text(stored.record.files)) {
        *error = stored.path + "/" + SUMS_FILE + " no coincide con " + RECORD_FILE;
        return -1;
    }
    version->record_digest = sha256_of(stored.text);
    return 0;
}

// Chooses the version of the identifier under root (path naming root) that the request asks
// for into version. Returns 1 when there is one, 0 when there is none to export, or -1 with
// error set.
int choose_version(int root, const std::string& path, const std::string& identifier,
                   const ExportRequest& request, Version* version, std::string* error) {
    IdentifierFolder found;
    if (open_identifier(root, path, identifier, "no se exporta", &found, error) < 0)
        return -1;
    Descriptor folder(found.folder);
    for (int number : found.numbers) {
        Version read;
        int chosen = read_version(folder.get(), path + "/" + identifier, number, &read, error);
        if (chosen < 0) {
            if (read.stored.folder >= 0)
                close(read.stored.folder);
            return -1;
        }
        if (!request.on_time || !read.stored.record.late) {
            *version = std::move(read);
            return 1;
        }
        close(read.stored.folder);
    }
    return 0;
}

// Copies each file of version into writer under the identifier's folder, checking its size and
// SHA-256 against the version's as it goes. Returns 0, or -1 with error set.
int copy_version(const std::string& identifier, const Version& version, ExportWriter& writer,
                 std::string* error) {
    if (writer.add_folder(identifier, error) < 0)
        return -1;
    std::vector<char> block(COPY_BLOCK);
    for (const VersionFile& file : version.stored.record.files) {
        const std::string path = version.stored.path + "/" + file.name;
        int64_t size = 0;
        Descriptor source(open_regular_file(version.stored.folder, file.name.c_str(), path,
                                            INT64_MAX, &size, error));
        if (source.get() < 0)
            return -1;
        if (size != file.size) {
            *error = path + " no coincide con su SHA256SUMS (" + std::to_string(size) +
                     " bytes, no " + std::to_string(file.size) + "); la exportacion se detiene";
            return -1;
        }
        if (writer.start_file(identifier + "/" + file.name, file.size,
                              version.stored.record.committed, error) < 0)
            return -1;
        Sha256 digest;
        int64_t copied = 0;
        while (copied < file.size) {
            size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(block.size()), file.size - copied));
            ssize_t got = read_file_part(source.get(), block.data(), want, path, error);
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            digest.add(block.data(), static_cast<size_t>(got));
            if (writer.write(block.data(), static_cast<size_t>(got), error) < 0)
                return -1;
            copied += got;
        }
        if (copied != file.size || digest.finish() != file.sha256) {
            *error = path + " no coincide con su SHA256SUMS; la exportacion se detiene";
            return -1;
        }
        if (writer.end_file(error) < 0)
            return -1;
    }
    return 0;
}

// Returns the index's line of the identifier's version.
std::string index_line(const std::string& identifier, const Version& version) {
    return identifier + "\t" + version_name(version.stored.record.number) + "\t" +
           iso_time(version.stored.record.committed) + "\t" +
           (version.stored.record.late ? "si" : "no") + "\t" +
           std::to_string(version.stored.record.files.size()) + "\t" + version.record_digest + "\n";
}

// Returns true when destination would lie inside the folder root (both as the system resolves
// them), or cannot be told apart from it.
bool inside_storage(const std::string& root, const std::string& destination) {
    char real_root[PATH_MAX], real_parent[PATH_MAX];
    std::string parent = destination;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (realpath(root.c_str(), real_root) == nullptr ||
        realpath(parent.c_str(), real_parent) == nullptr)
        return true;
    const std::string top = real_root, under = real_parent;
    return under == top || under.rfind(top + "/", 0) == 0;
}

// Removes what the export made under its temporary name path: a file, or a folder of
// identifiers' folders of files (nothing in it is anyone else's).
void remove_partial(const std::string& path, ExportFormat format) {
    if (format == ExportFormat::TAR) {
        unlink(path.c_str());
        return;
    }
    int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<Disk::Entry> folders;
    if (top >= 0 && read_folder(top, &folders) == 0)
        for (const Disk::Entry& folder : folders) {
            Descriptor inner(
                openat(top, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            std::vector<Disk::Entry> files;
            if (inner.get() >= 0 && read_folder(inner.get(), &files) == 0)
                for (const Disk::Entry& file : files)
                    unlinkat(inner.get(), file.name.c_str(), 0);
            unlinkat(top, folder.name.c_str(),
                     folder.kind == Disk::Kind::FOLDER ? AT_REMOVEDIR : 0);
        }
    if (top >= 0)
        close(top);
    rmdir(path.c_str());
}

// Makes the export's file or folder under the temporary name partial (whose Xs it fills in),
// with the export's mode less the file-creation mask. Returns its descriptor, or -1 with errno
// set and nothing left behind.
int make_partial(ExportFormat format, std::string* partial) {
    mode_t mask = umask(0);
    umask(mask);
    int made = -1;
    if (format == ExportFormat::TAR) {
        made = mkostemp(partial->data(), O_CLOEXEC);
    } else if (mkdtemp(partial->data()) != nullptr) {
        made = open(partial->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0)
            rmdir(partial->c_str());
    }
    mode_t mode = format == ExportFormat::TAR ? EXPORT_FILE_MODE : EXPORT_FOLDER_MODE;
    if (made >= 0 && fchmod(made, mode & ~mask) < 0) {
        int failure = errno;
        close(made);
        remove_partial(*partial, format);
        errno = failure;
        return -1;
    }
    return made;
}

} // namespace

int export_versions(const std::string& root, const ExportRequest& request, std::string* summary,
                    std::vector<std::string>* errors) {
    const std::string& destination = request.destination;
    struct stat status;
    if (lstat(destination.c_str(), &status) == 0 || errno != ENOENT) {
        errors->push_back(destination + " ya existe; no se sobrescribe");
        return -1;
    }
    if (inside_storage(root, destination)) {
        errors->push_back(destination + " esta dentro de la carpeta de las entregas " + root +
                          " (o no se puede saber); no se escribe en ella");
        return -1;
    }
    std::vector<Disk::Entry> entries;
    Descriptor top(open_root(root, &entries, errors));
    if (top.get() < 0)
        return -1;

    // Made whole under a name of its own, renamed last.
    std::string partial = destination + PARTIAL_SUFFIX;
    Descriptor made(make_partial(request.format, &partial));
    std::unique_ptr<ExportWriter> writer;
    if (made.get() >= 0 && request.format == ExportFormat::TAR)
        writer = std::make_unique<TarWriter>(made.get(), destination);
    else if (made.get() >= 0)
        writer = std::make_unique<FolderWriter>(made.get(), destination);
    else {
        errors->push_back(unwritable(destination));
        return -1;
    }

    std::string index = INDEX_HEADER, error;
    int exported = 0, without = 0;
    bool whole = true;
    std::vector<std::string> identifiers;
    add_identifiers(entries, &identifiers);
    std::sort(identifiers.begin(), identifiers.end());
    for (const std::string& identifier : identifiers) {
        Version version;
        int chosen = choose_version(top.get(), root, identifier, request, &version, &error);
        Descriptor version_folder(version.stored.folder);
        if (chosen > 0 && copy_version(identifier, version, *writer, &error) < 0)
            chosen = -1;
        if (chosen < 0) {
            whole = false;
            break;
        }
        if (chosen == 0) {
            ++without;
            continue;
        }
        index += index_line(identifier, version);
        ++exported;
    }
    if (whole && (writer->start_file(EXPORT_INDEX, static_cast<int64_t>(index.size()),
                                     time(nullptr), &error) < 0 ||
                  writer->write(index.data(), index.size(), &error) < 0 ||
                  writer->end_file(&error) < 0 || writer->finish(&error) < 0))
        whole = false;
    writer.reset();
    if (whole &&
        renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) < 0) {
        error = errno == EEXIST ? destination + " ya existe; no se sobrescribe"
                                : unwritable(destination);
        whole = false;
    } else if (whole && sync_name(destination) < 0) {
        // Renamed, but the name may not last: the export stands and is said to be unsynced.
        errors->push_back(unwritable(destination));
        return -1;
    }
    if (!whole) {
        errors->push_back(error);
        remove_partial(partial, request.format);
        return -1;
    }
    *summary = std::to_string(exported) + " identificador(es) exportado(s) en " + destination +
               "; " + std::to_string(without) +
               (request.on_time ? " sin version a tiempo" : " sin version");
    return 0;
}
