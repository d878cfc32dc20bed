#include "server/store/list_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Lines longer than this hold no entry.
constexpr int LIST_LINE_MAX = 256;

// Returns the error text of the list file path, named name, that cannot be read, for errno.
static std::string unreadable(const char* path, const ListFileName& name) {
    return std::string("No se puede leer ") + name.unread + " " + path + ": " + strerror(errno);
}

std::string list_line_error(const char* path, const ListFileName& name, int number,
                            const std::string& what) {
    return std::string(name.line) + " " + path + ", linea " + std::to_string(number) + ": " + what;
}

// Returns the entry that line holds: what comes before a "#", without the blanks, tabs and
// carriage return around it (a file saved elsewhere ends its lines so).
static std::string entry_of(const char* line) {
    std::string text(line, strcspn(line, "#\n"));
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end + 1 - start);
}

int read_list_file(const char* path, const ListFileName& name,
                   const std::function<bool(int, const std::string&, std::string*)>& take,
                   std::string* error) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        *error = unreadable(path, name);
        return -1;
    }
    char line[LIST_LINE_MAX + 2];
    int number = 0;
    int status = 0;
    while (status == 0 && fgets(line, sizeof line, file) != nullptr) {
        ++number;
        size_t length = strlen(line);
        if ((length == 0 || line[length - 1] != '\n') && !feof(file)) {
            *error = list_line_error(path, name, number, "demasiado larga");
            status = -1;
            break;
        }
        std::string entry = entry_of(line), why;
        if (!entry.empty() && !take(number, entry, &why)) {
            *error = list_line_error(path, name, number, why);
            status = -1;
        }
    }
    if (status == 0 && ferror(file)) {
        *error = unreadable(path, name);
        status = -1;
    }
    fclose(file);
    return status;
}
