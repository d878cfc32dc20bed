#include "server/store/roster.h"

#include "server/printable.h"
#include "server/store/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Lines longer than this hold no identifier.
constexpr int ROSTER_LINE_MAX = 256;

// Returns the error text of the roster path that cannot be read, for errno.
static std::string unreadable(const char* path) {
    return std::string("No se puede leer la lista de alumnos ") + path + ": " + strerror(errno);
}

// Returns the error text of line number of the roster path, saying what is wrong with it.
static std::string wrong_line(const char* path, int number, const std::string& what) {
    return std::string("Lista de alumnos ") + path + ", linea " + std::to_string(number) + ": " +
           what;
}

int load_roster(const char* path, std::vector<std::string>* identifiers, std::string* error) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        *error = unreadable(path);
        return -1;
    }
    char line[ROSTER_LINE_MAX + 2];
    int number = 0;
    int status = 0;
    while (status == 0 && fgets(line, sizeof line, file) != nullptr) {
        ++number;
        size_t length = strlen(line);
        bool whole = length > 0 && line[length - 1] == '\n';
        if (!whole && !feof(file)) {
            *error = wrong_line(path, number, "demasiado larga");
            status = -1;
            break;
        }
        // Blanks, tabs and the carriage return of a file saved elsewhere are not part of it.
        const char* start = line + strspn(line, " \t");
        size_t end = strlen(start);
        while (end > 0 && strchr(" \t\r\n", start[end - 1]) != nullptr)
            --end;
        if (end == 0)
            continue;
        if (!valid_identifier(start, static_cast<int>(end))) {
            *error = wrong_line(path, number, "identificador no valido: " + printable(start, end));
            status = -1;
            break;
        }
        identifiers->emplace_back(start, end);
    }
    if (status == 0 && ferror(file)) {
        *error = unreadable(path);
        status = -1;
    }
    fclose(file);
    std::sort(identifiers->begin(), identifiers->end());
    identifiers->erase(std::unique(identifiers->begin(), identifiers->end()), identifiers->end());
    return status;
}

bool on_roster(const std::vector<std::string>& identifiers, const std::string& identifier) {
    return std::binary_search(identifiers.begin(), identifiers.end(), identifier);
}
