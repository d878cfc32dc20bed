/*
 * Turns the server's options into Spanish text, returning strings and leaving both the printing
 * and the options to the caller. settings_summary builds its lines in a fixed order and takes the
 * one from files_summary whole, so the roster and extensions are worded alike in both.
 * settings_warnings works apart from them, comparing dates with the time it is given and
 * extensions with the roster; its result is empty when nothing applies.
 */
#include "server/summary.h"

#include "server/local_time.h"
#include "server/store/roster.h"

// Returns bytes as the options take them, in the largest unit that gives a whole number.
static std::string size_text(int64_t bytes) {
    const char* units[] = {"", "K", "M", "G"};
    int unit = 0;
    // Divides only while nothing is lost: 1048576 becomes 1024, then 1, giving "1M", while 1536
    // stays "1536". Zero divides evenly too, so without the last test it would come out as "0G".
    while (unit < 3 && bytes % 1024 == 0 && bytes > 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + units[unit];
}

// Returns the due date and cutoff of dates as the summary says them.
static std::string dates_text(const Deadlines& dates) {
    std::string text = "plazo hasta " + iso_time(dates.due);
    // A cutoff equal to the due date leaves no late period, so only a later one is shown.
    if (dates.cutoff > dates.due)
        return text + ", fuera de plazo hasta " + iso_time(dates.cutoff);
    return text + ", sin entregas fuera de plazo";
}

std::string files_summary(const ServerOptions& options) {
    // The path decides, not the count: a roster file without entries is still named, with 0
    // identifiers.
    std::string text = options.roster_path == nullptr
                           ? std::string("sin lista de alumnos")
                           : std::string("lista de alumnos ") + options.roster_path + ": " +
                                 std::to_string(options.roster.size()) + " identificador(es)";
    if (options.extensions_path == nullptr)
        return text + "; sin prorrogas";
    return text + "; prorrogas " + options.extensions_path + ": " +
           std::to_string(options.extensions.size()) + " alumno(s)";
}

std::vector<std::string> settings_summary(const ServerOptions& options, bool every_extension) {
    std::vector<std::string> lines;
    std::string files = "se recogen " + std::to_string(options.files.size()) + " fichero(s):";
    for (const char* file : options.files)
        files += std::string(" ") + file;
    lines.push_back(files);
    // A due date of 0 means the course has none.
    lines.push_back(options.course.due > 0 ? "el curso tiene " + dates_text(options.course)
                                           : std::string("sin plazo de entrega"));
    std::string limits = "ficheros de hasta " + size_text(options.file_max) + " bytes; ";
    limits += options.quota > 0 ? size_text(options.quota) + " bytes por identificador; "
                                : std::string("sin limite por identificador; ");
    limits += options.keep > 0
                  ? "se guardan sus " + std::to_string(options.keep) + " ultimas versiones"
                  : std::string("se guardan todas sus versiones");
    lines.push_back(limits);
    if (options.roster_path == nullptr)
        lines.push_back("cualquier identificador puede entregar: hasta " +
                        std::to_string(options.new_identifiers) +
                        " nuevos por hora desde cada direccion");
    lines.push_back(files_summary(options));
    if (every_extension)
        for (const Extension& extension : options.extensions)
            lines.push_back("prorroga de " + extension.identifier + ": " +
                            dates_text(extension.dates));
    return lines;
}

std::vector<std::string> settings_warnings(const ServerOptions& options, time_t now) {
    std::vector<std::string> warnings;
    const Deadlines& course = options.course;
    // Without the first test, an unset due date of 0 would be reported as long past.
    if (course.due > 0 && course.due < now)
        warnings.push_back("aviso: el plazo de entrega (-f) ya ha pasado: " + iso_time(course.due));
    // A cutoff no later than the due date adds no late period, so it gets no second warning.
    if (course.cutoff > course.due && course.cutoff < now)
        warnings.push_back("aviso: el final de las entregas fuera de plazo (-F) ya ha pasado: " +
                           iso_time(course.cutoff));
    // Only the cutoff counts here: an extension past its due date but still taking late work gives
    // no warning.
    for (const Extension& extension : options.extensions)
        if (extension.dates.cutoff < now)
            warnings.push_back("aviso: la prorroga de " + extension.identifier +
                               " ya ha terminado: " + iso_time(extension.dates.cutoff));
    if (roster_given(options))
        for (const Extension& extension : options.extensions)
            if (find_on_roster(options.roster, extension.identifier) == nullptr)
                warnings.push_back("aviso: " + extension.identifier +
                                   " tiene prorroga pero no esta en la lista de alumnos");
    return warnings;
}
