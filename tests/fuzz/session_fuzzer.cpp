// libFuzzer target: arbitrary bytes as the server's side of a whole session, run through the real
// session loop and handlers in this process.
//
// Input layout: two bytes (big-endian) give the length of the console script, which follows; the
// rest is the server's byte stream. The console script is standard input, and password entries
// are read from it line by line, as getpass does without a terminal. Each run works in a fresh
// scratch folder holding a few files to upload, with standard output on /dev/null; descriptors,
// standard output and saved_stdout are put back afterwards.
#include "commands/output.h"
#include "commands/prompts.h"
#include "protocol/io.h"
#include "session/session.h"
#include "stream_peer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Files every run finds in its folder, for the server to name.
struct Fixture {
    const char* name;
    size_t size;
};
constexpr Fixture FIXTURES[] = {{"tarea.s", 5000}, {"vacio", 0}, {"grande.bin", 10000}};
constexpr const char* FIXTURE_FOLDER = "carpeta";

// Longest password entry kept, like a terminal line.
constexpr size_t PASSWORD_ENTRY_MAX = 8192;

char base_folder[PATH_MAX];
char stdin_path[PATH_MAX];
int null_output = -1;

// Password entries come from standard input, one line each. Returns the entry (empty at the end of
// input) in storage that the handler wipes.
char* read_password_line(const char*) {
    static char entry[PASSWORD_ENTRY_MAX + 1];
    size_t length = 0;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n')
        if (length < PASSWORD_ENTRY_MAX)
            entry[length++] = static_cast<char>(c);
    entry[length] = '\0';
    return entry;
}

// Writes size bytes of a repeating pattern to a new file. Returns 0, or -1.
int write_fixture(const char* name, size_t size) {
    int file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0)
        return -1;
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>('a' + i % 26);
    int status = write_full(file, content.data(), size) < 0 ? -1 : 0;
    close(file);
    return status;
}

// The console script with its file names kept inside the scratch folder: a line may not start
// with '/' and may hold no "..", so a redirection only ever creates files in the folder.
std::string confined_script(const uint8_t* data, size_t size) {
    std::string script(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '/' && (i == 0 || script[i - 1] == '\n'))
            script[i] = '_';
        if (script[i] == '.' && i > 0 && script[i - 1] == '.')
            script[i] = '_';
    }
    return script;
}

// Removes the base folder when the fuzzer ends.
void remove_base_folder() {
    remove_tree(base_folder);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    snprintf(base_folder, sizeof base_folder, "%s/ondrevia-fuzz-XXXXXX", tmp ? tmp : "/tmp");
    if (!mkdtemp(base_folder))
        abort();
    atexit(remove_base_folder);
    snprintf(stdin_path, sizeof stdin_path, "%s/stdin", base_folder);
    null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_output < 0)
        abort();
    set_password_reader(read_password_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t script_size = 0;
    if (size >= 2) {
        script_size = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
        data += 2;
        size -= 2;
    }
    std::string script = confined_script(data, script_size);
    std::string stream(reinterpret_cast<const char*>(data + script_size), size - script_size);

    FILE* script_file = fopen(stdin_path, "w");
    if (!script_file || fwrite(script.data(), 1, script.size(), script_file) != script.size() ||
        fclose(script_file) != 0)
        abort();
    if (!freopen(stdin_path, "r", stdin))
        abort();

    char run_folder[PATH_MAX];
    snprintf(run_folder, sizeof run_folder, "%s/run-XXXXXX", base_folder);
    char previous_folder[PATH_MAX];
    if (!getcwd(previous_folder, sizeof previous_folder) || !mkdtemp(run_folder) ||
        chdir(run_folder) != 0)
        abort();
    for (const Fixture& fixture : FIXTURES)
        if (write_fixture(fixture.name, fixture.size) < 0)
            abort();
    if (mkdir(FIXTURE_FOLDER, 0755) != 0)
        abort();

    fflush(stdout);
    dup2(null_output, STDOUT_FILENO);
    size_t descriptors_before = open_descriptors();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    std::thread server(feed_and_drain, ends[1], std::move(stream));
    // The loop closes the connection itself when the session fails.
    if (run_session(ends[0]) == 0)
        close(ends[0]);
    server.join();

    // Whatever the session left: a redirection still active, output owed to a deleted file.
    fflush(stdout);
    clearerr(stdout);
    if (saved_stdout > 0)
        close(saved_stdout);
    saved_stdout = 0;
    dup2(null_output, STDOUT_FILENO);
    if (open_descriptors() != descriptors_before) {
        fprintf(stderr, "the session left a descriptor open\n");
        abort();
    }

    if (chdir(previous_folder) != 0)
        abort();
    remove_tree(run_folder);
    return 0;
}
