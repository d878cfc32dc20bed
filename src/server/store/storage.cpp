#include "server/store/storage.h"
#include "server/deadlines.h"

#include "server/report.h"
#include "server/store/digest.h"
#include "server/store/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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

// Returns true when name starts with prefix.
static bool starts_with(const std::string& name, const char* prefix) {
    return name.compare(0, strlen(prefix), prefix) == 0;
}

// Syncs folder, keeping the errno of an earlier failure when there was one (failed). Returns
// 0, or -1 when it failed or had failed.
static int sync_after(Disk& disk, const std::string& folder, bool failed) {
    int saved = errno;
    if (disk.sync_folder(folder) < 0)
        return -1;
    errno = saved;
    return failed ? -1 : 0;
}

// Returns why an identifier's entry on disk, of kind and owner, cannot be its folder (what it
// is instead, for the report), setting error to the errno that tells it; or an empty text when
// it is a folder of the disk's user, which the server may use.
static std::string unusable_folder(const Disk& disk, Disk::Kind kind, uid_t owner, int* error) {
    *error = ENOTDIR;
    if (kind != Disk::Kind::FOLDER)
        return std::string("es ") + kind_name(kind);
    if (owner == disk.user())
        return "";
    *error = EPERM;
    return "es una carpeta de otro usuario (uid " + std::to_string(owner) + ")";
}

int make_identifier_folder(Disk& disk, const std::string& root, const std::string& identifier) {
    std::string path = root + "/" + identifier;
    if (disk.make_folder(path) == 0)
        return disk.sync_folder(root);
    if (errno != EEXIST)
        return -1;
    Disk::Status status;
    if (disk.status_of(path, &status) < 0)
        return -1;
    int error = 0;
    std::string why = unusable_folder(disk, status.kind, status.owner, &error);
    if (!why.empty()) {
        report_server("%s %s, no la carpeta del identificador: no se usa", path.c_str(),
                      why.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

// Reads the numbers of the committed versions among entries into numbers, lowest first.
static void versions_among(const std::vector<Disk::Entry>& entries, std::vector<int>* numbers) {
    numbers->clear();
    for (const Disk::Entry& entry : entries) {
        int number = version_number(entry.name);
        if (number > 0 && entry.kind == Disk::Kind::FOLDER)
            numbers->push_back(number);
    }
    std::sort(numbers->begin(), numbers->end());
}

// Reads the numbers of the identifier's committed versions into numbers, lowest first.
// Returns 0, or -1 with errno set when the folder cannot be read.
static int version_numbers(Disk& disk, const std::string& identifier_folder,
                           std::vector<int>* numbers) {
    std::vector<Disk::Entry> entries;
    if (disk.list(identifier_folder, &entries) < 0)
        return -1;
    versions_among(entries, numbers);
    return 0;
}

int latest_version(Disk& disk, const std::string& identifier_folder, int* number) {
    std::vector<int> numbers;
    if (version_numbers(disk, identifier_folder, &numbers) < 0)
        return -1;
    *number = numbers.empty() ? 0 : numbers.back();
    return 0;
}

// The largest entrega.txt read back: a record lists at most a course's files and one comment.
constexpr size_t RECORD_MAX = 1 << 20;

int read_version(Disk& disk, const std::string& identifier_folder, int number,
                 VersionRecord* record) {
    std::string text;
    std::string path = identifier_folder + "/" + version_name(number) + "/" + RECORD_FILE;
    if (disk.read_file(path, RECORD_MAX, &text) < 0)
        return -1;
    if (parse_record(text, record) < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Returns how many earlier versions stay beside a new one when keep versions are kept (0: all),
// or -1 for all of them.
static long others_kept(int keep) {
    return keep > 0 ? keep - 1 : -1;
}

// Reads into bytes the bytes of files in the newest count versions among numbers (all when
// count is negative), at most INT64_MAX. A version whose entrega.txt is not one counts nothing;
// one that cannot be read is a failure. Returns 0, or -1 with errno set.
static int bytes_in_newest(Disk& disk, const std::string& identifier_folder,
                           const std::vector<int>& numbers, long count, int64_t* bytes) {
    *bytes = 0;
    long taken = 0;
    for (auto number = numbers.rbegin(); number != numbers.rend(); ++number, ++taken) {
        if (count >= 0 && taken >= count)
            break;
        VersionRecord record;
        int64_t size = 0;
        if (read_version(disk, identifier_folder, *number, &record) == 0)
            size = total_size(record);
        else if (errno != EINVAL)
            return -1;
        *bytes = size > INT64_MAX - *bytes ? INT64_MAX : *bytes + size;
    }
    return 0;
}

int held_bytes(Disk& disk, const std::string& identifier_folder, int keep, int64_t* bytes) {
    std::vector<int> numbers;
    if (version_numbers(disk, identifier_folder, &numbers) < 0)
        return -1;
    return bytes_in_newest(disk, identifier_folder, numbers, others_kept(keep), bytes);
}

// Reads the target of the identifier's ultima into target (empty when there is none).
// Returns 0, or -1 with errno set.
static int read_latest(Disk& disk, const std::string& identifier_folder, std::string* target) {
    target->clear();
    if (disk.read_link(identifier_folder + "/" + LATEST_LINK, target) == 0)
        return 0;
    return errno == ENOENT ? 0 : -1;
}

// Points the identifier's ultima at target (a version's name), or removes it when target is
// empty, in one step; the folder is not synced. Returns 0, or -1 with errno set.
static int point_latest(Disk& disk, const std::string& identifier_folder,
                        const std::string& target) {
    std::string link = identifier_folder + "/" + LATEST_LINK;
    if (target.empty())
        return disk.unlink(link) == 0 || errno == ENOENT ? 0 : -1;
    std::string temporary = identifier_folder + "/" + LINK_PREFIX + target;
    if (disk.unlink(temporary) < 0 && errno != ENOENT)
        return -1;
    if (disk.symlink(target, temporary) < 0)
        return -1;
    if (disk.rename_over(temporary, link) < 0) {
        int saved = errno;
        disk.unlink(temporary);
        errno = saved;
        return -1;
    }
    return 0;
}

// Removes the versions before the newest keep ones (none when keep is 0), never newest or one
// after it. Each goes out of sight by one rename before its files are removed, so no
// half-removed version is ever seen. Returns 0, or -1 with errno set when one could not be
// removed or the folder could not be read.
static int prune_versions(Disk& disk, const std::string& identifier_folder, int keep, int newest) {
    if (keep <= 0)
        return 0;
    std::vector<int> numbers;
    if (version_numbers(disk, identifier_folder, &numbers) < 0)
        return -1;
    auto made = std::find(numbers.begin(), numbers.end(), newest);
    if (made == numbers.end()) {
        // The listing does not show the version just made: it cannot be trusted.
        errno = EIO;
        return -1;
    }
    // The older versions: all but the newest keep - 1 of them go.
    numbers.erase(made, numbers.end());
    size_t others = static_cast<size_t>(others_kept(keep));
    if (numbers.size() <= others)
        return 0;
    numbers.resize(numbers.size() - others);
    bool failed = false;
    for (int number : numbers) {
        std::string hidden = identifier_folder + "/" + REMOVING_PREFIX + version_name(number);
        if (disk.rename_new(identifier_folder + "/" + version_name(number), hidden) < 0 ||
            remove_tree(disk, hidden) < 0)
            failed = true;
    }
    return sync_after(disk, identifier_folder, failed);
}

StagedVersion::StagedVersion(Disk& disk, std::string identifier_folder)
    : disk_(disk), identifier_folder_(std::move(identifier_folder)) {}

StagedVersion::~StagedVersion() {
    discard();
}

void StagedVersion::discard() {
    if (!committed_ && !path_.empty())
        remove_tree(disk_, path_);
    path_.clear();
}

int StagedVersion::open() {
    path_ = create_hidden(identifier_folder_, STAGING_PREFIX,
                          [this](const std::string& path) { return disk_.make_folder(path); });
    return path_.empty() ? -1 : 0;
}

int StagedVersion::create_file(const std::string& name) {
    return disk_.create_file(path_ + "/" + name);
}

// Holds an exclusive lock on an identifier's folder while it lives, so that one commit of the
// identifier runs at a time, whichever session or process makes it.
class FolderLock {
  public:
    FolderLock(Disk& disk, const std::string& folder)
        : disk_(disk), handle_(disk.lock(folder, true)) {}
    ~FolderLock() {
        if (handle_ >= 0)
            disk_.close(handle_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Returns true when the lock is held.
    bool held() const { return handle_ >= 0; }

  private:
    Disk& disk_;
    int handle_;
};

// Returns the SHA-256 of the entrega.txt at path, the link to the version before; or "ilegible"
// when it cannot be read, which the chain then shows, rather than keeping a student from handing
// in.
static std::string record_digest_of(Disk& disk, const std::string& path) {
    std::string text;
    return disk.read_file(path, RECORD_READ_MAX, &text) < 0 ? "ilegible" : sha256_of(text);
}

int StagedVersion::commit(VersionRecord* record, const VersionPolicy& policy) {
    FolderLock lock(disk_, identifier_folder_);
    std::vector<int> numbers;
    std::string previous;
    if (!lock.held() || version_numbers(disk_, identifier_folder_, &numbers) < 0 ||
        read_latest(disk_, identifier_folder_, &previous) < 0)
        return COMMIT_FAILED;
    if (policy.quota > 0) {
        int64_t kept = 0;
        if (bytes_in_newest(disk_, identifier_folder_, numbers, others_kept(policy.keep), &kept) <
            0)
            return COMMIT_FAILED;
        if (total_size(*record) > policy.quota - kept)
            return COMMIT_OVER_QUOTA;
    }

    if (!numbers.empty())
        record->previous = record_digest_of(
            disk_, identifier_folder_ + "/" + version_name(numbers.back()) + "/" + RECORD_FILE);
    record->number = numbers.empty() ? 1 : numbers.back() + 1;
    record->committed = time(nullptr);
    record->due = policy.due;
    record->minutes_late = minutes_late(policy.due, record->committed);
    record->late = record->minutes_late > 0;
    if (record->checked) {
        record->check_file = {CHECK_FILE, static_cast<int64_t>(record->check_output.size()),
                              sha256_of(record->check_output)};
        if (write_synced_file(disk_, path_ + "/" + CHECK_FILE, record->check_output) < 0)
            return COMMIT_FAILED;
    }
    if (write_synced_file(disk_, path_ + "/" + SUMS_FILE, sums_text(record->files)) < 0 ||
        write_synced_file(disk_, path_ + "/" + RECORD_FILE, record_text(*record)) < 0 ||
        disk_.sync_folder(path_) < 0)
        return COMMIT_FAILED;

    std::string version = identifier_folder_ + "/" + version_name(record->number);
    if (disk_.rename_new(path_, version) < 0)
        return COMMIT_FAILED;
    // The version's name and ultima's last together, with one sync of the folder.
    if (point_latest(disk_, identifier_folder_, version_name(record->number)) < 0 ||
        disk_.sync_folder(identifier_folder_) < 0)
        return withdraw(*record, previous);
    committed_ = true;
    // The version is stored and acknowledged whatever the pruning does; what it could not
    // remove waits for the next commit.
    if (prune_versions(disk_, identifier_folder_, policy.keep, record->number) < 0)
        report_server("no se pudieron quitar versiones antiguas de %s: %s",
                      identifier_folder_.c_str(), strerror(errno));
    return 0;
}

int StagedVersion::withdraw(const VersionRecord& record, const std::string& previous) {
    int failure = errno;
    std::string version = identifier_folder_ + "/" + version_name(record.number);
    std::string latest;
    bool back = read_latest(disk_, identifier_folder_, &latest) == 0 &&
                (latest == previous || point_latest(disk_, identifier_folder_, previous) == 0) &&
                disk_.rename_new(version, path_) == 0 && disk_.sync_folder(identifier_folder_) == 0;
    if (!back) {
        // Still in sight: it stays a version, for the student is told it may be one.
        committed_ = true;
        report_server("la version %s de %s queda visible sin saberse si perdura: %s",
                      version_name(record.number).c_str(), identifier_folder_.c_str(),
                      strerror(errno));
    }
    errno = failure;
    return back ? COMMIT_FAILED : COMMIT_UNCERTAIN;
}

// Removes what a crash left in one identifier's folder and points its ultima right. Returns 0,
// or -1 with errno set when the folder could not be read or put right (it is then left as it
// is, or as far as it was put right).
static int recover_identifier(Disk& disk, const std::string& folder) {
    std::vector<Disk::Entry> entries;
    if (disk.list(folder, &entries) < 0)
        return -1;
    bool failed = false;
    bool changed = false;
    for (const Disk::Entry& entry : entries) {
        const std::string& name = entry.name;
        if (starts_with(name, STAGING_PREFIX) || starts_with(name, REMOVING_PREFIX) ||
            starts_with(name, LINK_PREFIX)) {
            report_server("se elimina %s/%s, que quedo a medias", folder.c_str(), name.c_str());
            failed = remove_tree(disk, folder + "/" + name) < 0 || failed;
            changed = true;
        }
    }
    std::vector<int> numbers;
    versions_among(entries, &numbers);
    std::string latest = numbers.empty() ? "" : version_name(numbers.back());
    std::string current;
    if (read_latest(disk, folder, &current) < 0)
        return -1;
    if (current != latest) {
        failed = point_latest(disk, folder, latest) < 0 || failed;
        changed = true;
    }
    return changed ? sync_after(disk, folder, failed) : 0;
}

int recover_storage(Disk& disk, const std::string& root) {
    std::vector<Disk::Entry> entries;
    if (disk.list(root, &entries) < 0)
        return -1;
    for (const Disk::Entry& entry : entries) {
        if (!valid_identifier(entry.name.c_str(), static_cast<int>(entry.name.size())))
            continue;
        std::string folder = root + "/" + entry.name;
        int error = 0;
        std::string why = unusable_folder(disk, entry.kind, entry.owner, &error);
        if (!why.empty())
            report_server("%s %s, no la carpeta del identificador: se deja como esta y no se usa",
                          folder.c_str(), why.c_str());
        else if (recover_identifier(disk, folder) < 0)
            report_server("no se puede revisar %s: %s; se deja como esta", folder.c_str(),
                          strerror(errno));
    }
    return 0;
}

// Returns the process id that holds the flock of the folder path, as the kernel lists it in
// /proc/locks, or 0 when it cannot be told.
static pid_t lock_holder(const std::string& path) {
    struct stat folder;
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr || stat(path.c_str(), &folder) != 0) {
        if (locks != nullptr)
            fclose(locks);
        return 0;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"; a waiter's line has "->" after the
    // number.
    char line[256];
    pid_t holder = 0;
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16], access[16];
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &major,
                   &minor, &inode) == 7 &&
            strcmp(kind, "FLOCK") == 0 && inode == folder.st_ino && major == major(folder.st_dev) &&
            minor == minor(folder.st_dev))
            holder = pid;
    }
    fclose(locks);
    return holder;
}

int lock_storage(Disk& disk, const std::string& root, std::string* holder) {
    int handle = disk.lock(root, false);
    if (handle < 0 && errno == EWOULDBLOCK) {
        pid_t pid = lock_holder(root);
        *holder = pid > 0 ? std::to_string(pid) : "";
        errno = EWOULDBLOCK;
    }
    return handle;
}
