#include "server/store/listing.h"

#include "server/local_time.h"
#include "server/printable.h"
#include "server/store/disk.h"
#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"
#include "server/store/untrusted_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* LISTING_HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tminutos_tarde\tprorroga\t"
    "estado\tcomprobacion\tsegundos_comprobacion\tcomentario\n";
// The line of an identifier without a version: its fields after the identifier, empty.
constexpr const char* NO_VERSION_FIELDS = "\t\t\t\t\t\t\t\t\t\t\t\n";

// The first characters with which a spreadsheet takes a field for a formula, and what is put
// before such a field so that it is taken for text.
constexpr const char FORMULA_STARTS[] = "=+-@\t\r";
constexpr char AS_TEXT = '\'';

// Returns field as a spreadsheet takes it for text: after an apostrophe when it would be read
// as a formula.
std::string cell(const std::string& field) {
    if (field.empty() || strchr(FORMULA_STARTS, field[0]) == nullptr)
        return field;
    std::string text(1, AS_TEXT);
    return text.append(field);
}

// What an identifier's latest version is, for the summary.
enum class Handed { NOTHING, ON_TIME, LATE };

// Returns whether record holds every one of the course's files: "completa", or "incompleta:"
// and the names it lacks; empty when no files are given.
std::string completeness(const VersionRecord& record, const std::vector<const char*>& files) {
    if (files.empty())
        return "";
    std::string missing;
    for (const char* requested : files) {
        std::string name = stored_name(requested);
        bool held = std::any_of(record.files.begin(), record.files.end(),
                                [&](const VersionFile& file) { return file.name == name; });
        if (!held)
            missing += " " + name;
    }
    return missing.empty() ? "completa" : "incompleta:" + missing;
}

// Returns the seconds that record's check took, with three decimals.
std::string check_seconds(const VersionRecord& record) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(record.check_milliseconds) / 1000);
    return text;
}

// Returns the line of identifier, whose folder under the root descriptor path names in errors,
// with what it handed in set in handed; or an empty string with error set when its folder or
// its latest version cannot be read.
std::string identifier_line(int root, const std::string& path, const std::string& identifier,
                            const std::vector<const char*>& files, Handed* handed,
                            std::string* error) {
    IdentifierFolder found;
    if (open_identifier(root, path, identifier, "no se lista", &found, error) < 0)
        return "";
    Descriptor folder(found.folder);
    *handed = Handed::NOTHING;
    if (found.numbers.empty())
        return identifier + NO_VERSION_FIELDS; // a password or a place on the roster only
    StoredVersion stored;
    int read = read_stored_version(folder.get(), path + "/" + identifier, found.numbers.front(),
                                   "no se lista", &stored, error);
    Descriptor version_folder(stored.folder);
    if (read <= 0) {
        if (read == 0)
            *error = unreadable(stored.path);
        return "";
    }
    const VersionRecord& record = stored.record;
    *handed = record.late ? Handed::LATE : Handed::ON_TIME;
    const std::string fields[] = {identifier,
                                  version_name(found.numbers.front()),
                                  iso_time(record.committed),
                                  std::to_string(record.files.size()),
                                  std::to_string(total_size(record)),
                                  record.late ? "si" : "no",
                                  record.minutes_late < 0 ? ""
                                                          : std::to_string(record.minutes_late),
                                  record.extended ? "si" : "no",
                                  completeness(record, files),
                                  printable_again(record.check_verdict),
                                  record.checked ? check_seconds(record) : "",
                                  printable_again(record.comment)};
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty())
            line += '\t';
        line += cell(field);
    }
    return line + "\n";
}

} // namespace

int print_listing(const std::string& root, const std::vector<std::string>& roster,
                  const std::vector<const char*>& files, bool missing_only, FILE* out,
                  std::vector<std::string>* errors, std::string* summary) {
    std::vector<Disk::Entry> entries;
    Descriptor top(open_root(root, &entries, errors));
    if (top.get() < 0)
        return -1;
    std::vector<std::string> identifiers = roster;
    add_identifiers(entries, &identifiers);
    const std::string passwords_path = root + "/" + PASSWORD_FOLDER;
    Descriptor passwords(open_folder(top.get(), PASSWORD_FOLDER));
    entries.clear();
    if (passwords.get() < 0 ? errno != ENOENT : read_folder(passwords.get(), &entries) < 0) {
        errors->push_back(unreadable(passwords_path));
        return -1;
    }
    add_identifiers(entries, &identifiers);
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());

    bool whole = true;
    int counted[3] = {};
    if (!missing_only)
        fputs(LISTING_HEADER, out);
    for (const std::string& identifier : identifiers) {
        std::string error;
        Handed handed = Handed::NOTHING;
        std::string line = identifier_line(top.get(), root, identifier, files, &handed, &error);
        if (line.empty()) {
            errors->push_back(error);
            whole = false;
            continue;
        }
        ++counted[static_cast<int>(handed)];
        if (!missing_only)
            fputs(line.c_str(), out);
        else if (handed == Handed::NOTHING)
            fprintf(out, "%s\n", identifier.c_str());
    }
    const int handed_in =
        counted[static_cast<int>(Handed::ON_TIME)] + counted[static_cast<int>(Handed::LATE)];
    *summary = std::to_string(handed_in) + " de " +
               std::to_string(handed_in + counted[static_cast<int>(Handed::NOTHING)]) +
               " entregaron; " + std::to_string(counted[static_cast<int>(Handed::LATE)]) +
               " fuera de plazo; " + std::to_string(counted[static_cast<int>(Handed::NOTHING)]) +
               " sin entrega";
    if (!whole)
        *summary += " (sin contar " + std::to_string(errors->size()) + " que no se pudieron leer)";
    if (fflush(out) != 0 || ferror(out)) {
        errors->push_back(std::string("No se puede escribir el listado: ") + strerror(errno));
        return -1;
    }
    return whole ? 0 : -1;
}
