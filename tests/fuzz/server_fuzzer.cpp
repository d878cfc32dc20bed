// libFuzzer target: arbitrary bytes as the client's side of a whole submission, fed to the
// server's real session code in this process over a socket pair.
//
// The input is the client's byte stream. Each run works on a storage folder of its own, a copy
// of one in which a first, well-formed session registered the identifier alumno1 (password
// clave12), so that both a new identifier and a known one can be reached; the run's working
// folder is empty. After each run the target checks that no descriptor stayed open, that nothing
// was made outside the storage folder, and that every link in the storage points inside it.
// New passwords are hashed with a cheap setting (see crypt_gensalt_rn below), so that a run
// costs microseconds and not the tens of milliseconds of the real one.
#include "protocol/framing.h"
#include "server/conversation/dialogue.h"
#include "support/in_process_session.h"
#include "server/options.h"
#include "server/store/storage_disk.h"
#include "stream_peer.h"
#include "support/messages.h"

#include <climits>
#include <crypt.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The hashing setting that this process gives every new password: SHA-256 crypt at its fewest
// rounds. The server's code asks the library for a salt; in this process, this definition
// answers.
extern "C" char* crypt_gensalt_rn(const char*, unsigned long, const char*, int, char* output,
                                  int output_size) {
    static const char CHEAP_SETTING[] = "$5$rounds=1000$fuzzsaltfuzzsalt";
    if (output_size < static_cast<int>(sizeof CHEAP_SETTING))
        return nullptr;
    memcpy(output, CHEAP_SETTING, sizeof CHEAP_SETTING);
    return output;
}

namespace {

// The files every session is asked for.
const char* const REQUESTED[] = {"tarea.s", "memoria.txt"};
// The limits of a session, small so that no run can wait long.
constexpr std::chrono::milliseconds SESSION_LIMIT = std::chrono::seconds(2);
constexpr std::chrono::milliseconds ANSWER_LIMIT = std::chrono::seconds(1);

char base_folder[PATH_MAX];
std::string template_storage;

// Runs one session of the server storing into folder, with stream as all the client sends.
void run_server_session(const std::string& folder, std::string stream) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    std::thread client(feed_and_drain, ends[1], std::move(stream));
    ServerOptions options;
    options.folder = folder.c_str();
    options.session_limit = SESSION_LIMIT;
    options.answer_limit = ANSWER_LIMIT;
    options.files.assign(std::begin(REQUESTED), std::end(REQUESTED));
    std::unique_ptr<Disk> disk = open_storage_disk(folder);
    if (!disk)
        abort();
    run_session_in_process(ends[0], options, 1, *disk);
    client.join();
}

// Returns a whole, well-formed submission of the client's: identifier, new password, every
// file, comment.
std::string registration_stream() {
    std::string stream = message(OP_IDENTIFIER, "alumno1") + message(OP_SET_PASSWORD, "clave12");
    for (size_t i = 0; i < std::size(REQUESTED); ++i)
        stream += header_bytes(OP_SEND_FILE, 5) + message(OP_DATA, "hola\n");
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

// Returns the names in the folder at path, without "." and "..".
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return names;
    while (struct dirent* entry = readdir(folder))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(folder);
    return names;
}

// The storage folder of the run being checked, with a slash after it.
std::string checked_storage;

// Aborts when the link at path resolves to a place outside the storage folder.
int check_entry(const char* path, const struct stat* status, int, struct FTW*) {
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

// Aborts unless the run folder holds just the storage and an empty working folder, and every
// link in the storage stays inside it.
void check_confined(const std::string& run, const std::string& storage, const std::string& work) {
    std::vector<std::string> in_run = names_in(run);
    if (in_run.size() != 2 || !names_in(work).empty()) {
        fprintf(stderr, "the session made files outside its storage folder\n");
        abort();
    }
    char resolved[PATH_MAX];
    if (realpath(storage.c_str(), resolved) == nullptr)
        abort();
    checked_storage = std::string(resolved) + "/";
    nftw(storage.c_str(), check_entry, 16, FTW_PHYS);
}

// Removes the base folder when the fuzzer ends.
void remove_base_folder() {
    remove_tree(base_folder);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    if (tmp == nullptr)
        tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(base_folder, sizeof base_folder, "%s/ondrevia-server-fuzz-XXXXXX", tmp);
    if (!mkdtemp(base_folder))
        abort();
    atexit(remove_base_folder);
    template_storage = std::string(base_folder) + "/plantilla";
    if (mkdir(template_storage.c_str(), 0750) != 0)
        abort();
    run_server_session(template_storage, registration_stream());
    if (names_in(template_storage).empty()) {
        fprintf(stderr, "the first session stored nothing\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char run_folder[PATH_MAX];
    snprintf(run_folder, sizeof run_folder, "%s/run-XXXXXX", base_folder);
    if (!mkdtemp(run_folder))
        abort();
    std::string run = run_folder;
    std::string storage = run + "/entregas";
    std::string work = run + "/trabajo";
    char previous_folder[PATH_MAX];
    if (copy_tree(template_storage, storage) != 0 || mkdir(work.c_str(), 0750) != 0 ||
        !getcwd(previous_folder, sizeof previous_folder) || chdir(work.c_str()) != 0)
        abort();

    int free_before = lowest_free_descriptor();
    run_server_session(storage, std::string(reinterpret_cast<const char*>(data), size));
    if (lowest_free_descriptor() != free_before) {
        fprintf(stderr, "the session left a descriptor open\n");
        abort();
    }
    check_confined(run, storage, work);

    if (chdir(previous_folder) != 0)
        abort();
    remove_tree(run_folder);
    return 0;
}
