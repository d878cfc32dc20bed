#include "server/storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr mode_t FOLDER_MODE = 0750;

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

int open_temporary(const std::string& folder, std::string* temporary) {
    *temporary = folder + "/.llegando-XXXXXX";
    return mkostemp(temporary->data(), O_CLOEXEC);
}

int commit_temporary(int file, const std::string& temporary, const std::string& final_path) {
    bool written = fsync(file) == 0;
    if (close(file) != 0 || !written || rename(temporary.c_str(), final_path.c_str()) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

void discard_temporary(int file, const std::string& temporary) {
    close(file);
    unlink(temporary.c_str());
}
