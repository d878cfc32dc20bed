#include "fuzz_storage.h"

#include "protocol/message.h"
#include "server/conversation/password_hash.h"
#include "server/options.h"
#include "server/store/disk.h"
#include "server/store/enrolment.h"
#include "server/store/layout.h"
#include "server/store/storage_disk.h"
#include "stream_peer.h"
#include "support/in_process_session.h"
#include "support/messages.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <iterator>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The server's code asks the library for a new password's salt; in a process with this file,
// this definition answers, always with CHEAP_SETTING.
extern "C" char* crypt_gensalt_rn(const char*, unsigned long, const char*, int, char* output,
                                  int output_size) {
    if (output_size < static_cast<int>(sizeof CHEAP_SETTING))
        return nullptr;
    memcpy(output, CHEAP_SETTING, sizeof CHEAP_SETTING);
    return output;
}

namespace {

// The limits of a session, small so that no run can wait long.
constexpr std::chrono::milliseconds SESSION_LIMIT = std::chrono::seconds(2);
constexpr std::chrono::milliseconds ANSWER_LIMIT = std::chrono::seconds(1);

// The folder of this process's runs, and the template storage in it.
char base_folder[PATH_MAX];
std::string template_storage;

// Returns a whole, well-formed submission of the client's: identifier, new password, every
// file, comment.
std::string registration_stream() {
    std::string stream =
        message(OP_IDENTIFIER, KNOWN_IDENTIFIER) + message(OP_SET_PASSWORD, KNOWN_PASSWORD);
    for (size_t i = 0; i < std::size(REQUESTED_FILES); ++i)
        stream += upload_messages("hola\n");
    return stream + message(OP_READ_LINE, "primera entrega");
}

// Copies the tree at from to the new path to, links as links. Returns 0, or -1.
int copy_tree(const std::string& from, const std::string& to) {
    struct stat status;
    if (lstat(from.c_str(), &status) != 0)
        return -1;
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
        if (length < 0)
            return -1;
        target[length] = '\0';
        return symlink(target, to.c_str());
    }
    if (S_ISDIR(status.st_mode)) {
        if (mkdir(to.c_str(), status.st_mode & 07777) != 0)
            return -1;
        DIR* folder = opendir(from.c_str());
        if (folder == nullptr)
            return -1;
        int result = 0;
        while (struct dirent* entry = readdir(folder))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
                copy_tree(from + "/" + entry->d_name, to + "/" + entry->d_name) != 0)
                result = -1;
        closedir(folder);
        return result;
    }
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    int result = in >= 0 && out >= 0 ? 0 : -1;
    char buffer[65536];
    ssize_t got;
    while (result == 0 && (got = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, static_cast<size_t>(got)) != got)
            result = -1;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return result;
}

// Writes content to the new file path. Returns 0, or -1.
int write_new_file(const std::string& path, const std::string& content) {
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (out < 0)
        return -1;
    bool whole = write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(out) == 0 && whole ? 0 : -1;
}

// Returns the names in the folder at path, without "." and "..", sorted.
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return names;
    while (struct dirent* entry = readdir(folder))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Appends to listing one line for path (its inode, kind and mode, links, size, times, and a
// file's bytes or a link's target), then one for each name under it, but nothing for skipped
// nor under it.
void describe(const std::string& path, const std::string& skipped, std::string* listing) {
    struct stat status;
    if (path == skipped)
        return;
    if (lstat(path.c_str(), &status) != 0) {
        *listing += path + " unreadable\n";
        return;
    }
    char line[PATH_MAX + 256];
    snprintf(line, sizeof line, "%s %llu %o %llu %lld %lld.%09ld %lld.%09ld ", path.c_str(),
             static_cast<unsigned long long>(status.st_ino), static_cast<unsigned>(status.st_mode),
             static_cast<unsigned long long>(status.st_nlink),
             static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
             status.st_mtim.tv_nsec, static_cast<long long>(status.st_ctim.tv_sec),
             status.st_ctim.tv_nsec);
    *listing += line;
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length > 0)
            listing->append(target, static_cast<size_t>(length));
    } else if (S_ISREG(status.st_mode)) {
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        char buffer[4096];
        ssize_t got;
        while (in >= 0 && (got = read(in, buffer, sizeof buffer)) > 0)
            listing->append(buffer, static_cast<size_t>(got));
        if (in >= 0)
            close(in);
    }
    *listing += '\n';
    if (S_ISDIR(status.st_mode))
        for (const std::string& name : names_in(path))
            describe(path + "/" + name, skipped, listing);
}

// The storage folder of the run being checked, resolved, with a slash after it.
std::string checked_storage;

// Aborts when the link at path resolves to a place outside the storage folder, or when path is
// a staging folder. Returns 0, so that the walk goes on.
int check_entry(const char* path, const struct stat* status, int, struct FTW* walk) {
    if (S_ISDIR(status->st_mode) &&
        strncmp(path + walk->base, STAGING_PREFIX, strlen(STAGING_PREFIX)) == 0) {
        fprintf(stderr, "the staging folder %s was left behind\n", path);
        abort();
    }
    if (!S_ISLNK(status->st_mode))
        return 0;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr ||
        std::string(resolved).rfind(checked_storage, 0) != 0) {
        fprintf(stderr, "the link %s points outside the storage folder\n", path);
        abort();
    }
    return 0;
}

// Removes the base folder when the fuzzer ends.
void remove_base_folder() {
    remove_tree(base_folder);
}

} // namespace

void run_server_session(const std::string& folder, std::string stream) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    std::thread client(feed_and_drain, ends[1], std::move(stream));
    ServerOptions options;
    options.folder = folder.c_str();
    options.session_limit = SESSION_LIMIT;
    options.answer_limit = ANSWER_LIMIT;
    options.files.assign(std::begin(REQUESTED_FILES), std::end(REQUESTED_FILES));
    std::unique_ptr<Disk> disk = open_storage_disk(folder);
    if (!disk)
        abort();
    run_session_in_process(ends[0], options, 1, *disk);
    client.join();
}

void make_template_storage(const char* kind) {
    const char* tmp = getenv("TMPDIR");
    if (tmp == nullptr)
        tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(base_folder, sizeof base_folder, "%s/ondrevia-%s-fuzz-XXXXXX", tmp, kind);
    if (!mkdtemp(base_folder))
        abort();
    atexit(remove_base_folder);
    template_storage = std::string(base_folder) + "/plantilla";
    if (mkdir(template_storage.c_str(), 0750) != 0)
        abort();
    run_server_session(template_storage, registration_stream());
    struct stat status;
    std::string known = template_storage + "/" + KNOWN_IDENTIFIER;
    if (stat((known + "/" + LATEST_LINK).c_str(), &status) != 0 ||
        stat((template_storage + "/" + PASSWORD_FOLDER + "/" + KNOWN_IDENTIFIER).c_str(),
             &status) != 0) {
        fprintf(stderr, "the first session did not store its password and version\n");
        abort();
    }
    std::unique_ptr<Disk> disk = open_storage_disk(template_storage);
    EnrolmentCode code{new_password_hash(ENROLMENT_CODE, strlen(ENROLMENT_CODE)), INT64_MAX, false};
    if (!disk || store_code(*disk, template_storage, CODED_IDENTIFIER, code) < 0)
        abort();
}

StorageRun::StorageRun() {
    char run_folder[PATH_MAX];
    snprintf(run_folder, sizeof run_folder, "%s/run-XXXXXX", base_folder);
    if (!mkdtemp(run_folder))
        abort();
    run_ = run_folder;
    storage_ = run_ + "/entregas";
    std::string sibling = run_ + "/ajena";
    std::string work = run_ + "/trabajo";
    char previous[PATH_MAX];
    if (copy_tree(template_storage, storage_) != 0 || mkdir(sibling.c_str(), 0750) != 0 ||
        write_new_file(sibling + "/nota.txt", "de otro curso\n") != 0 ||
        mkdir(work.c_str(), 0750) != 0 || !getcwd(previous, sizeof previous) ||
        chdir(work.c_str()) != 0)
        abort();
    previous_folder_ = previous;
    describe(base_folder, storage_, &outside_before_);
}

StorageRun::~StorageRun() {
    if (chdir(previous_folder_.c_str()) != 0)
        abort();
    remove_tree(run_.c_str());
}

void StorageRun::check() const {
    std::string outside;
    describe(base_folder, storage_, &outside);
    if (outside != outside_before_) {
        fprintf(stderr, "the run made, removed or changed something outside its storage\n");
        abort();
    }
    char resolved[PATH_MAX];
    if (realpath(storage_.c_str(), resolved) == nullptr)
        abort();
    checked_storage = std::string(resolved) + "/";
    nftw(storage_.c_str(), check_entry, 16, FTW_PHYS);
}
