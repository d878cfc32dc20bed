#include "server/storage.h"

#include "protocol/io.h"
#include "server/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

constexpr mode_t FOLDER_MODE = 0750;
constexpr mode_t FILE_MODE = 0640;

// Hidden names inside an identifier's folder: never a version, removed at start-up.
constexpr const char* STAGING_PREFIX = ".staging-";
constexpr const char* REMOVING_PREFIX = ".borrando-";
constexpr const char* LINK_PREFIX = ".ultima-";
// Left by the server's earlier releases, which stored each upload by itself.
constexpr const char* ARRIVING_PREFIX = ".llegando-";

bool valid_identifier(const char* text, int length) {
    if (length < 1 || length > IDENTIFIER_MAX)
        return false;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit)
            return false;
    }
    return true;
}

std::string stored_name(const char* requested) {
    std::string path(requested);
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name == "." || name == "..")
        return "";
    return name;
}

int make_folder(const std::string& path) {
    if (mkdir(path.c_str(), FOLDER_MODE) == 0)
        return 0;
    struct stat status;
    if (errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return 0;
    perror(("No se puede crear la carpeta " + path).c_str());
    return -1;
}

// Removes path and everything under it. Returns 0, or -1.
static int remove_tree(const std::string& path) {
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    return failed ? -1 : 0;
}

int sync_folder(const std::string& path) {
    int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    int synced = fsync(folder);
    int saved = errno;
    close(folder);
    errno = saved;
    return synced;
}

int write_synced_file(const std::string& folder, const std::string& name,
                      const std::string& content) {
    std::string path = folder + "/" + name;
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (file < 0)
        return -1;
    bool written = write_full(file, content.data(), content.size()) >= 0 && fsync(file) == 0;
    int saved = errno;
    if (close(file) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(path.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

// Returns the names in folder, or an empty list when it cannot be read.
static std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code failed;
    for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
         entry.increment(failed))
        names.push_back(entry->path().filename());
    return names;
}

// Returns the numbers of the identifier's committed versions, lowest first.
static std::vector<int> version_numbers(const std::string& identifier_folder) {
    std::vector<int> numbers;
    for (const std::string& name : folder_entries(identifier_folder)) {
        int number = version_number(name);
        struct stat status;
        if (number > 0 && lstat((identifier_folder + "/" + name).c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode))
            numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

int latest_version(const std::string& identifier_folder) {
    std::vector<int> numbers = version_numbers(identifier_folder);
    return numbers.empty() ? 0 : numbers.back();
}

int read_version(const std::string& identifier_folder, int number, VersionRecord* record) {
    std::string path = identifier_folder + "/" + version_name(number) + "/" + RECORD_FILE;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return -1;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return parse_record(text, record);
}

// Returns the bytes of files in the newest count versions among numbers (all when count is
// negative).
static int64_t bytes_in_newest(const std::string& identifier_folder,
                               const std::vector<int>& numbers, long count) {
    int64_t total = 0;
    long taken = 0;
    for (auto number = numbers.rbegin(); number != numbers.rend(); ++number, ++taken) {
        if (count >= 0 && taken >= count)
            break;
        VersionRecord record;
        if (read_version(identifier_folder, *number, &record) == 0)
            total += total_size(record);
    }
    return total;
}

int64_t held_bytes(const std::string& identifier_folder, int keep) {
    return bytes_in_newest(identifier_folder, version_numbers(identifier_folder),
                           keep > 0 ? keep - 1 : -1);
}

// Points the identifier's ultima at version number, replacing the link in one rename.
// Returns 0, or -1.
static int point_latest(const std::string& identifier_folder, int number) {
    std::string temporary = identifier_folder + "/" + LINK_PREFIX + version_name(number);
    unlink(temporary.c_str());
    if (symlink(version_name(number).c_str(), temporary.c_str()) != 0)
        return -1;
    if (rename(temporary.c_str(), (identifier_folder + "/" + LATEST_LINK).c_str()) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    return sync_folder(identifier_folder);
}

// Removes the versions before the newest keep ones (none when keep is 0). Each goes out of
// sight by one rename before its files are removed, so no half-removed version is ever seen.
static void prune_versions(const std::string& identifier_folder, int keep) {
    std::vector<int> numbers = version_numbers(identifier_folder);
    if (keep <= 0 || numbers.size() <= static_cast<size_t>(keep))
        return;
    numbers.resize(numbers.size() - static_cast<size_t>(keep));
    for (int number : numbers) {
        std::string hidden = identifier_folder + "/" + REMOVING_PREFIX + version_name(number);
        if (rename((identifier_folder + "/" + version_name(number)).c_str(), hidden.c_str()) == 0)
            remove_tree(hidden);
    }
    sync_folder(identifier_folder);
}

// Holds an exclusive lock on an identifier's folder while it lives, so that one commit of the
// identifier runs at a time, whichever session or process makes it.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder)
        : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ >= 0 && flock(descriptor_, LOCK_EX) != 0) {
            close(descriptor_);
            descriptor_ = -1;
        }
    }
    ~FolderLock() {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Returns true when the lock is held.
    bool held() const { return descriptor_ >= 0; }

  private:
    int descriptor_;
};

StagedVersion::StagedVersion(std::string identifier_folder)
    : identifier_folder_(std::move(identifier_folder)) {}

StagedVersion::~StagedVersion() {
    discard();
}

void StagedVersion::discard() {
    if (!committed_ && !path_.empty())
        remove_tree(path_);
    path_.clear();
}

int StagedVersion::open() {
    std::string pattern = identifier_folder_ + "/" + STAGING_PREFIX + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return -1;
    path_ = pattern;
    return 0;
}

int StagedVersion::create_file(const std::string& name) {
    return ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
}

int StagedVersion::commit(VersionRecord* record, const VersionPolicy& policy) {
    FolderLock lock(identifier_folder_);
    if (!lock.held())
        return COMMIT_FAILED;
    std::vector<int> numbers = version_numbers(identifier_folder_);
    long others = policy.keep > 0 ? policy.keep - 1 : -1;
    if (policy.quota > 0 &&
        bytes_in_newest(identifier_folder_, numbers, others) + total_size(*record) > policy.quota)
        return COMMIT_OVER_QUOTA;

    record->number = numbers.empty() ? 1 : numbers.back() + 1;
    record->committed = time(nullptr);
    record->late = policy.deadline > 0 && record->committed > policy.deadline;
    if (write_synced_file(path_, SUMS_FILE, sums_text(record->files)) < 0 ||
        write_synced_file(path_, RECORD_FILE, record_text(*record)) < 0 || sync_folder(path_) < 0)
        return COMMIT_FAILED;

    std::string version = identifier_folder_ + "/" + version_name(record->number);
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, version.c_str(), RENAME_NOREPLACE) != 0)
        return COMMIT_FAILED;
    if (sync_folder(identifier_folder_) < 0) {
        // Not known to last: taken back out of sight, and removed as a staging folder.
        int saved = errno;
        if (rename(version.c_str(), path_.c_str()) == 0)
            sync_folder(identifier_folder_);
        else
            committed_ = true; // it stays a version, and the next start-up keeps it
        errno = saved;
        return COMMIT_FAILED;
    }
    committed_ = true;
    // The version is stored; a stale ultima is pointed right at the next start-up.
    if (point_latest(identifier_folder_, record->number) < 0)
        report_server("no se puede actualizar %s/%s: %s", identifier_folder_.c_str(), LATEST_LINK,
                      strerror(errno));
    prune_versions(identifier_folder_, policy.keep);
    return 0;
}

// Returns true when name starts with prefix.
static bool starts_with(const std::string& name, const char* prefix) {
    return name.compare(0, strlen(prefix), prefix) == 0;
}

// Removes what a crash left in one identifier's folder and points its ultima right.
static void recover_identifier(const std::string& folder) {
    for (const std::string& name : folder_entries(folder)) {
        if (starts_with(name, STAGING_PREFIX) || starts_with(name, REMOVING_PREFIX) ||
            starts_with(name, LINK_PREFIX) || starts_with(name, ARRIVING_PREFIX)) {
            report_server("se elimina %s/%s, que quedo a medias", folder.c_str(), name.c_str());
            remove_tree(folder + "/" + name);
        }
    }
    int latest = latest_version(folder);
    std::string link = folder + "/" + LATEST_LINK;
    char target[64];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    std::string current = length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
    if (latest > 0 && current != version_name(latest))
        point_latest(folder, latest);
    else if (latest == 0 && length >= 0)
        unlink(link.c_str());
    sync_folder(folder);
}

int recover_storage(const std::string& root) {
    struct stat status;
    if (stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return -1;
    for (const std::string& name : folder_entries(root)) {
        std::string path = root + "/" + name;
        if (valid_identifier(name.c_str(), static_cast<int>(name.size())) &&
            lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            recover_identifier(path);
    }
    return 0;
}
