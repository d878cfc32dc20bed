/*
 * Inspects stored files from outside the server, through shell commands for the checksums and
 * direct calls for names and links. The checksum functions build on run_command and quote each
 * path before it enters the command line.
 */
#include "support/version_check.h"

#include "support/scratch_folder.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

std::string run_command(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    // pclose waits for the shell and returns a wait status; a shell ended by a signal gives -1.
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Returns text quoted for the shell.
static std::string quoted(const std::string& text) {
    // Nothing is special to the shell inside single quotes except the quote itself, which is
    // closed, escaped and reopened: it's becomes 'it'\''s'.
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

std::string sha256_of_file(const std::string& path) {
    int status = 0;
    std::string line = run_command("sha256sum " + quoted(path), &status);
    // A name with a backslash or a newline makes sha256sum start the line with a backslash.
    size_t start = !line.empty() && line[0] == '\\' ? 1 : 0;
    // The digest is the line's first 64 hexadecimal digits, before the file name.
    return status == 0 && line.size() >= start + 64 ? line.substr(start, 64) : "";
}

bool sums_verify(const std::string& version_folder) {
    int status = 0;
    run_command("cd " + quoted(version_folder) + " && sha256sum -c --strict --quiet SHA256SUMS",
                &status);
    return status == 0;
}

std::vector<std::string> hidden_leftovers(const std::string& root) {
    std::vector<std::string> left;
    for (const std::string& identifier : folder_names(root)) {
        // Hidden entries of root itself are skipped, neither searched nor reported.
        if (identifier[0] == '.')
            continue;
        // A plain file in root cannot be listed, so it adds no names.
        for (const std::string& name : folder_names(root + "/" + identifier))
            if (name[0] == '.')
                left.push_back(identifier + "/" + name);
    }
    return left;
}

std::string link_target(const std::string& path) {
    char target[256];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    // readlink writes no terminating NUL, so the length it returns bounds the text.
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}
