/*
 * Turns the roster file into a sorted vector and looks identifiers up in it by binary search.
 * Loading collects entries in a map ordered by identifier_before, so the vector comes out in the
 * order that find_on_roster needs. Both must use that same comparison, or lookups would miss
 * entries.
 */
#include "server/store/roster.h"

#include "server/printable.h"
#include "server/store/list_file.h"
#include "server/store/storage.h"

#include <algorithm>
#include <cctype>
#include <map>

constexpr ListFileName ROSTER_NAME = {"la lista de alumnos", "Lista de alumnos"};

bool identifier_before(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The cast matters: tolower is undefined for a negative char, such as a byte above 127
        // where char is signed.
        return tolower(static_cast<unsigned char>(x)) < tolower(static_cast<unsigned char>(y));
    });
}

int load_roster(const char* path, std::vector<std::string>* identifiers, std::string* error) {
    // Each identifier, letter case aside, with the line that first names it.
    std::map<std::string, int, decltype(&identifier_before)> lines(&identifier_before);
    auto take = [&](int number, const std::string& entry, std::string* why) {
        if (!valid_identifier(entry.c_str(), static_cast<int>(entry.size()))) {
            *why = "identificador no valido: " + printable(entry.data(), entry.size());
            return false;
        }
        auto [first, added] = lines.emplace(entry, number);
        if (!added && first->first != entry) {
            *why = "el identificador " + entry + " ya esta en la linea " +
                   std::to_string(first->second) + " como " + first->first;
            return false;
        }
        return true;
    };
    if (read_list_file(path, ROSTER_NAME, take, error) < 0)
        return -1;
    // Reached only on success, so a failed load leaves the caller's list untouched.
    identifiers->clear();
    for (const auto& entry : lines)
        identifiers->push_back(entry.first);
    return 0;
}

const std::string* find_on_roster(const std::vector<std::string>& identifiers,
                                  const std::string& identifier) {
    auto found =
        std::lower_bound(identifiers.begin(), identifiers.end(), identifier, identifier_before);
    // lower_bound gives the first entry not before identifier; it matches only if identifier is
    // not before it either.
    if (found == identifiers.end() || identifier_before(identifier, *found))
        return nullptr;
    return &*found;
}
