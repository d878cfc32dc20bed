/*
 * Turns a version's record into the texts kept or shown for it, and reads two of them back,
 * working on strings alone without opening a file. record_text writes entrega.txt and parse_record
 * is its strict reader, so the key constants are a file format that both share. A receipt is built
 * in two steps, receipt_text for the body and signed_receipt for the signature around it, and
 * undone in the reverse order by split_receipt and then read_receipt. sums_text serves both
 * SHA256SUMS and the end of the receipt's body.
 */
#include "server/store/manifest.h"

#include "server/local_time.h"
#include "server/printable.h"
#include "server/store/digest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The receipt's first line, the start of its signature's line and its last line.
constexpr const char* RECEIPT_HEADER = "------------- JUSTIFICANTE DE ENTREGA -------------\n";
constexpr const char* RECEIPT_SIGNATURE = "Firma del servidor: ";
constexpr const char* RECEIPT_FOOTER = "---------------------------------------------------\n";

// The receipt's lines that name its version, as receipt_text writes them and read_receipt reads
// them back.
constexpr const char* RECEIPT_IDENTIFIER = "Identificador: ";
constexpr const char* RECEIPT_VERSION = "Version: ";
constexpr const char* RECEIPT_TIME = "Fecha: ";
constexpr const char* RECEIPT_RECORD = "Registro (SHA-256 de su entrega.txt): ";

// The keys of entrega.txt, one per line, in this order; "fichero" repeats once per file.
constexpr const char* KEY_IDENTIFIER = "identificador: ";
constexpr const char* KEY_VERSION = "version: ";
constexpr const char* KEY_TIME = "fecha: ";
constexpr const char* KEY_CLIENT = "cliente: ";
constexpr const char* KEY_LATE = "fuera de plazo: ";
constexpr const char* KEY_DUE = "plazo: ";
constexpr const char* KEY_MINUTES_LATE = "minutos de retraso: ";
constexpr const char* KEY_EXTENDED = "prorroga: ";
// The SHA-256 of the previous version's entrega.txt, or NO_PREVIOUS; records made before the
// chain have no such line.
constexpr const char* KEY_PREVIOUS = "anterior: ";
constexpr const char* NO_PREVIOUS = "ninguna";
constexpr const char* KEY_FILE = "fichero: ";
constexpr const char* KEY_COMMENT = "comentario: ";
constexpr const char* KEY_CHECK = "comprobacion: ";
constexpr const char* KEY_CHECK_TIME = "duracion de la comprobacion: ";
constexpr const char* KEY_CHECK_FILE = "salida de la comprobacion: ";
// The unit of the check's duration in entrega.txt.
constexpr const char* MILLISECONDS_UNIT = " ms";

// Pads to four digits and lets longer numbers grow: 3 gives "0003" and 12345 gives "12345".
// Sixteen bytes hold any int with its sign and the final null.
std::string version_name(int number) {
    char name[16];
    snprintf(name, sizeof name, "%04d", number);
    return name;
}

// Returns 0 for whatever is not a version's name, which callers can tell apart because a valid
// number is above 0. Four characters is the least that version_name writes; the limit of nine
// keeps atoi within an int, as 999999999 still fits.
int version_number(const std::string& name) {
    if (name.size() < 4 || name.size() > 9)
        return 0;
    for (char c : name)
        if (c < '0' || c > '9')
            return 0;
    return atoi(name.c_str());
}

std::string sums_text(const std::vector<VersionFile>& files) {
    std::string text;
    for (const VersionFile& file : files) {
        // sha256sum marks a name that holds a backslash or a newline with a leading backslash
        // and writes those two characters escaped.
        std::string name;
        bool escaped = false;
        for (char c : file.name) {
            if (c == '\\' || c == '\n') {
                name += c == '\\' ? "\\\\" : "\\n";
                escaped = true;
            } else {
                name += c;
            }
        }
        // The mark goes before the digest, not before the name: a file named a\b gives a
        // backslash, the digest, two spaces and a\\b. A plain name gets no mark and is written as
        // it is.
        text += (escaped ? "\\" : "") + file.sha256 + "  " + name + "\n";
    }
    return text;
}

// Returns a file's value in entrega.txt: "size digest name".
static std::string file_value(const VersionFile& file) {
    return std::to_string(file.size) + " " + file.sha256 + " " + file.name;
}

// The receipt carries the SHA-256 of entrega.txt and the next version's record carries it as its
// previous one, so a change of wording, order or spacing here changes the digest of an otherwise
// equal record. minutes_late must be 0 or more, since parse_record refuses a negative value.
std::string record_text(const VersionRecord& record) {
    std::string text = KEY_IDENTIFIER + record.identifier + "\n";
    text += KEY_VERSION + version_name(record.number) + "\n";
    text += KEY_TIME + iso_time(record.committed) + "\n";
    text += KEY_CLIENT + record.client + "\n";
    text += std::string(KEY_LATE) + (record.late ? "si" : "no") + "\n";
    // A due of 0 means no due date: the line is left out, and parse_record accepts a record
    // without it.
    if (record.due > 0)
        text += KEY_DUE + iso_time(record.due) + "\n";
    text += KEY_MINUTES_LATE + std::to_string(record.minutes_late) + "\n";
    text += std::string(KEY_EXTENDED) + (record.extended ? "si" : "no") + "\n";
    // A first version still gets this line, with "ninguna", so that it can be told from a record
    // that has no such line at all.
    text += KEY_PREVIOUS + (record.previous.empty() ? std::string(NO_PREVIOUS) : record.previous) +
            "\n";
    for (const VersionFile& file : record.files)
        text += KEY_FILE + file_value(file) + "\n";
    if (record.checked) {
        text += KEY_CHECK + printable_again(record.check_verdict) + "\n";
        text +=
            KEY_CHECK_TIME + std::to_string(record.check_milliseconds) + MILLISECONDS_UNIT + "\n";
        text += KEY_CHECK_FILE + file_value(record.check_file) + "\n";
    }
    return text + KEY_COMMENT + printable_again(record.comment) + "\n";
}

// Returns true when line starts with key, setting value to the rest of the line.
static bool take_value(const std::string& line, const char* key, std::string* value) {
    // No key is the start of another, so at most one branch of parse_record can match a line,
    // whatever their order: "fuera de plazo: si" does not match "plazo: ", because the comparison
    // is made at the line's start. A line shorter than the key simply differs, and value is then
    // left as it was.
    size_t length = strlen(key);
    if (line.compare(0, length, key) != 0)
        return false;
    *value = line.substr(length);
    return true;
}

// Reads "size digest name" into file. Returns 0, or -1 when the value is not of that form.
static int parse_file(const std::string& value, VersionFile* file) {
    // Only the first two spaces separate fields, so a name may hold spaces: "12 abc mi tarea.c"
    // gives size 12, digest "abc" and name "mi tarea.c". An empty size or an empty name is
    // refused.
    size_t first = value.find(' ');
    if (first == std::string::npos || first == 0)
        return -1;
    size_t second = value.find(' ', first + 1);
    if (second == std::string::npos || second + 1 >= value.size())
        return -1;
    char* end = nullptr;
    // strtoll sets errno when the number overflows but does not clear it on success, so an error
    // left from before would make a good size look wrong.
    errno = 0;
    file->size = strtoll(value.c_str(), &end, 10);
    // The number must end exactly at the first space, which refuses a size such as "12x".
    if (end != value.c_str() + first || file->size < 0 || errno != 0)
        return -1;
    file->sha256 = value.substr(first + 1, second - first - 1);
    file->name = value.substr(second + 1);
    return 0;
}

// Returns the time that text gives in the form of iso_time, or -1.
static time_t parse_time(const std::string& text) {
    time_t when = 0;
    return parse_date_time(text.c_str(), &when) == 0 ? when : -1;
}

// Accepts lines in any order but refuses an unknown one, and asks for the identifier, the version,
// the time and the comment; the other lines may be missing. After -1, record may be partly filled
// and must not be used.
int parse_record(const std::string& text, VersionRecord* record) {
    *record = VersionRecord{};
    // Stays at -1 when the record has no such line, which the listing shows as an empty field
    // instead of 0 minutes.
    record->minutes_late = -1;
    bool has_identifier = false, has_version = false, has_time = false, has_comment = false;
    int64_t total = 0; // the files' sizes so far, which a whole record never takes past INT64_MAX
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return -1; // every line ends with a newline, the last one too
        std::string line = text.substr(start, end - start), value;
        start = end + 1;
        if (take_value(line, KEY_IDENTIFIER, &value)) {
            record->identifier = value;
            has_identifier = true;
        } else if (take_value(line, KEY_VERSION, &value)) {
            record->number = version_number(value);
            has_version = record->number > 0;
        } else if (take_value(line, KEY_TIME, &value)) {
            record->committed = parse_time(value);
            has_time = record->committed != -1;
        } else if (take_value(line, KEY_CLIENT, &value)) {
            record->client = value;
        } else if (take_value(line, KEY_LATE, &value)) {
            record->late = value == "si";
        } else if (take_value(line, KEY_DUE, &value)) {
            record->due = parse_time(value);
            if (record->due == -1)
                return -1;
        } else if (take_value(line, KEY_MINUTES_LATE, &value)) {
            char* end = nullptr;
            record->minutes_late = strtoll(value.c_str(), &end, 10);
            // The empty value needs its own test: strtoll reads nothing from it and leaves end at
            // the final null, as after a whole number.
            if (value.empty() || *end != '\0' || record->minutes_late < 0)
                return -1;
        } else if (take_value(line, KEY_EXTENDED, &value)) {
            record->extended = value == "si";
        } else if (take_value(line, KEY_PREVIOUS, &value)) {
            record->previous = value == NO_PREVIOUS ? "" : value;
            // previous is empty both for "ninguna" and for a missing line; chained is what tells
            // them apart.
            record->chained = true;
        } else if (take_value(line, KEY_FILE, &value)) {
            VersionFile file;
            // The room left is compared before adding, because the sum itself could overflow.
            // parse_file has already refused negative sizes, so total only grows, and total_size
            // cannot overflow on a record read here.
            if (parse_file(value, &file) < 0 || file.size > INT64_MAX - total)
                return -1;
            total += file.size;
            record->files.push_back(file);
        } else if (take_value(line, KEY_CHECK, &value)) {
            record->checked = true;
            record->check_verdict = value;
        } else if (take_value(line, KEY_CHECK_TIME, &value)) {
            // Reading stops at the unit: "1500 ms" gives 1500.
            record->check_milliseconds = strtoll(value.c_str(), nullptr, 10);
        } else if (take_value(line, KEY_CHECK_FILE, &value)) {
            // The check's output is kept apart from files, so it counts neither in their number
            // nor in their total size.
            if (parse_file(value, &record->check_file) < 0)
                return -1;
        } else if (take_value(line, KEY_COMMENT, &value)) {
            record->comment = value;
            has_comment = true;
        } else {
            // A key added to record_text needs its branch here too, or every record written with
            // it becomes unreadable.
            return -1;
        }
    }
    return has_identifier && has_version && has_time && has_comment ? 0 : -1;
}

int64_t total_size(const VersionRecord& record) {
    int64_t total = 0;
    for (const VersionFile& file : record.files)
        total += file.size;
    return total;
}

// Returns the body without its signature. The identifier, version, time and digest lines must stay
// ahead of the comment and the file names, since read_receipt keeps the first line of each kind
// that it finds.
std::string receipt_text(const VersionRecord& record, const std::string& title,
                         const std::string& record_digest) {
    std::string text = RECEIPT_HEADER;
    text += "Asignatura: " + (title.empty() ? std::string("(sin titulo)") : title) + "\n";
    text += RECEIPT_IDENTIFIER + record.identifier + "\n";
    text += RECEIPT_VERSION + version_name(record.number) + "\n";
    text += RECEIPT_TIME + iso_time(record.committed) + "\n";
    if (record.due > 0)
        text += "Plazo: " + iso_time(record.due) + (record.extended ? " (prorroga)" : "") + "\n";
    text += late_text(record);
    text += RECEIPT_RECORD + record_digest + "\n";
    text += "Comentario: " +
            (record.comment.empty() ? std::string("(ninguno)") : printable_again(record.comment));
    text += "\nFicheros recibidos (nombre: bytes):\n";
    for (const VersionFile& file : record.files)
        text += "  " + file.name + ": " + std::to_string(file.size) + "\n";
    text += "Sus resumenes SHA-256, que sha256sum -c comprueba con sus ficheros:\n";
    return text + sums_text(record.files);
}

// For version 3, handed in 12 minutes late, the first line names version 0003 and ends in "(fuera
// de plazo, 12 minuto(s) tarde):"; when on time, the minutes are not shown.
std::string on_file_text(const VersionRecord& record) {
    std::string text = "Su ultima entrega guardada es la version " + version_name(record.number) +
                       ", del " + iso_time(record.committed) +
                       (record.late ? " (fuera de plazo, " + std::to_string(record.minutes_late) +
                                          " minuto(s) tarde):\n"
                                    : " (a tiempo):\n");
    for (const VersionFile& file : record.files)
        text += "  " + file.name + ": " + std::to_string(file.size) + " bytes\n";
    return text + "Si solo queria verla, puede terminar ahora con Ctrl-C: no se guardara nada.\n";
}

// body must end with a newline, as receipt_text leaves it, because split_receipt looks for the
// signature only at the start of a line.
std::string signed_receipt(const std::string& body, const std::string& signature) {
    return body + RECEIPT_SIGNATURE + signature + "\n" + RECEIPT_FOOTER;
}

int split_receipt(const std::string& text, std::string* body, std::string* signature) {
    // Searches from the end, so a line of the body that happens to start like the signature's does
    // not cut the body short.
    size_t at = text.rfind(std::string("\n") + RECEIPT_SIGNATURE);
    if (text.compare(0, strlen(RECEIPT_HEADER), RECEIPT_HEADER) != 0 || at == std::string::npos)
        return -1;
    *body = text.substr(0, at + 1);
    // The newline found at at belongs to the body, which therefore comes back byte for byte as
    // signed_receipt took it; the signature starts after that newline and its label.
    size_t start = at + 1 + strlen(RECEIPT_SIGNATURE);
    size_t end = text.find('\n', start);
    // The footer must be all that is left, so text added after it makes the receipt invalid.
    if (end == std::string::npos || text.compare(end + 1, std::string::npos, RECEIPT_FOOTER) != 0)
        return -1;
    *signature = text.substr(start, end - start);
    return 0;
}

// Unlike parse_record, passes over the lines it does not know, since the body also holds the
// title, the comment and the files.
int read_receipt(const std::string& body, ReceiptFacts* facts) {
    *facts = ReceiptFacts{};
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = body.substr(start, end - start), value;
        start = end + 1;
        // A fact already set is not replaced by a later line that starts with the same words.
        if (take_value(line, RECEIPT_IDENTIFIER, &value) && facts->identifier.empty())
            facts->identifier = value;
        else if (take_value(line, RECEIPT_VERSION, &value) && facts->number == 0)
            facts->number = version_number(value);
        else if (take_value(line, RECEIPT_TIME, &value) && facts->time.empty())
            facts->time = value;
        else if (take_value(line, RECEIPT_RECORD, &value) && facts->record_digest.empty())
            facts->record_digest = value;
    }
    // A SHA-256 in hexadecimal has 64 characters; only that length is checked here.
    return !facts->identifier.empty() && facts->number > 0 && !facts->time.empty() &&
                   facts->record_digest.size() == 64
               ? 0
               : -1;
}

// Empty when on time, so receipt_text can append it without a test; otherwise a whole line with
// its newline. due must be set whenever late is, because its time is printed as it stands.
std::string late_text(const VersionRecord& record) {
    if (!record.late)
        return "";
    return "ENTREGA FUERA DE PLAZO: " + std::to_string(record.minutes_late) +
           " minuto(s) despues del plazo (" + iso_time(record.due) + ")\n";
}
