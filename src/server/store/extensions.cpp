/*
 * Turns the text file of students' own dates into a sorted list and answers from it which dates
 * apply to whom. Loading hands each line to a callback that parses it and files it in a map
 * ordered by identifier_before, and the map is copied out once the whole file has been accepted.
 * The lookups search by halves with that same ordering, so they need the list as loading leaves
 * it.
 */
#include "server/store/extensions.h"

#include "server/local_time.h"
#include "server/printable.h"
#include "server/store/list_file.h"
#include "server/store/roster.h"
#include "server/store/storage.h"

#include <algorithm>
#include <map>
#include <sstream>

constexpr ListFileName EXTENSIONS_NAME = {"el fichero de prorrogas", "Fichero de prorrogas"};

// Reads the date field (what names it, for the error) into when. Returns true, or false with
// why set.
static bool take_date(const std::string& field, const char* what, time_t* when, std::string* why) {
    if (parse_date_time(field.c_str(), when) == 0)
        return true;
    *why = std::string(what) + " no valida: \"" + printable(field.data(), field.size()) +
           "\" (una fecha y hora como 2027-01-15T23:59, con su zona si se quiere)";
    return false;
}

// Reads the fields of one line into extension, for a course whose dates are course. Returns
// true, or false with why set.
static bool read_extension(const std::string& entry, const Deadlines& course, Extension* extension,
                           std::string* why) {
    std::istringstream fields(entry);
    std::string identifier, due, cutoff, extra;
    // A field that is missing leaves its string empty, and extra catches a fourth one. "ID fecha"
    // leaves cutoff and extra empty and passes; "ID" alone fails on due, and four fields fail on
    // extra.
    fields >> identifier >> due >> cutoff >> extra;
    if (due.empty() || !extra.empty()) {
        *why = "se espera \"identificador fecha [fecha_limite]\"";
        return false;
    }
    if (!valid_identifier(identifier.c_str(), static_cast<int>(identifier.size()))) {
        *why = "identificador no valido: " + printable(identifier.data(), identifier.size());
        return false;
    }
    extension->identifier = identifier;
    if (!take_date(due, "fecha", &extension->dates.due, why))
        return false;
    if (cutoff.empty()) {
        // The later of the two, so the cutoff never precedes the due date: with a course cutoff on
        // the 18th, a due date of the 20th gives the 20th, and one of the 15th gives the 18th.
        extension->dates.cutoff = std::max(extension->dates.due, course.cutoff);
        return true;
    }
    if (!take_date(cutoff, "fecha limite", &extension->dates.cutoff, why))
        return false;
    // Equal dates pass: the cutoff may coincide with the due date.
    if (extension->dates.cutoff < extension->dates.due) {
        *why = "la fecha limite " + iso_time(extension->dates.cutoff) + " es anterior a la fecha " +
               iso_time(extension->dates.due);
        return false;
    }
    return true;
}

int load_extensions(const char* path, const Deadlines& course, std::vector<Extension>* extensions,
                    std::string* error) {
    // Each student's extension, letter case aside, with the line that gives it.
    std::map<std::string, std::pair<Extension, int>, decltype(&identifier_before)> read(
        &identifier_before);
    auto take = [&](int number, const std::string& entry, std::string* why) {
        Extension extension;
        if (!read_extension(entry, course, &extension, why))
            return false;
        // emplace keeps the entry already there, so a repeated identifier, even in other letter
        // case, is refused and first still holds the line that gave it.
        auto [first, added] = read.emplace(extension.identifier, std::make_pair(extension, number));
        if (!added) {
            *why = "el identificador " + extension.identifier + " ya tiene prorroga en la linea " +
                   std::to_string(first->second.second);
            return false;
        }
        return true;
    };
    if (read_list_file(path, EXTENSIONS_NAME, take, error) < 0)
        return -1;
    // Touched only after the whole file was read, so a failure keeps the caller's list.
    extensions->clear();
    for (const auto& entry : read)
        extensions->push_back(entry.second.first);
    return 0;
}

const Extension* find_extension(const std::vector<Extension>& extensions,
                                const std::string& identifier) {
    auto found = std::lower_bound(extensions.begin(), extensions.end(), identifier,
                                  [](const Extension& extension, const std::string& wanted) {
                                      return identifier_before(extension.identifier, wanted);
                                  });
    // lower_bound gives the first entry not before identifier, which may be a later one: searching
    // "bea" among "ana" and "luis" stops at "luis", and this second test rejects it.
    if (found == extensions.end() || identifier_before(identifier, found->identifier))
        return nullptr;
    // Points into the caller's vector, so it holds only until that vector changes.
    return &*found;
}

Deadlines dates_of(const Deadlines& course, const std::vector<Extension>& extensions,
                   const std::string& identifier) {
    const Extension* own = find_extension(extensions, identifier);
    return own != nullptr ? own->dates : course;
}

time_t latest_cutoff(const Deadlines& course, const std::vector<Extension>& extensions) {
    time_t latest = course.cutoff;
    for (const Extension& extension : extensions)
        latest = std::max(latest, extension.dates.cutoff);
    return latest;
}
