#include "server/store/roster.h"

#include "server/store/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Lines longer than this hold no identifier.
constexpr int ROSTER_LINE_MAX = 256;

int load_roster(const char* path, std::vector<std::string>* identifiers) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        perror((std::string("No se puede leer la lista de alumnos ") + path).c_str());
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
            fprintf(stderr, "Lista de alumnos %s, linea %d: demasiado larga\n", path, number);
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
            fprintf(stderr, "Lista de alumnos %s, linea %d: identificador no valido: %.*s\n", path,
                    number, static_cast<int>(end), start);
            status = -1;
            break;
        }
        identifiers->emplace_back(start, end);
    }
    if (status == 0 && ferror(file)) {
        perror((std::string("No se puede leer la lista de alumnos ") + path).c_str());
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
