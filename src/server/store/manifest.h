// What a committed version says of itself: SHA256SUMS, which sha256sum -c verifies, entrega.txt
// for the staff, and the receipt that the student may keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The largest entrega.txt that is read back.
constexpr size_t RECORD_READ_MAX = 1 << 20;

// One file of a version.
struct VersionFile {
    std::string name;
    int64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits
};

// One submission, as entrega.txt records it.
struct VersionRecord {
    std::string identifier;
    int number = 0;           // 1 for 0001, ...
    time_t committed = 0;     // when the version was committed
    std::string client;       // the client's address and port
    bool late = false;        // committed after the due date
    time_t due = 0;           // the due date that applied; 0: none
    int64_t minutes_late = 0; // by how much it came after it, rounded up; -1 when read from a
                              // record that does not say
    bool extended = false;    // the due date was the student's own (an extension)
    // The SHA-256 of the previous version's entrega.txt, as it was stored when this version was
    // committed; empty for the first version.
    std::string previous;
    bool chained = false; // the record says what came before it (records made since the chain)
    std::vector<VersionFile> files;
    std::string comment; // one line, as printable made it (printable.h); empty for none
    // The course's check, when the server has one: its verdict's words (verdict.h), its
    // milliseconds, and its output, kept as CHECK_FILE with its size and SHA-256.
    bool checked = false;
    std::string check_verdict;
    int64_t check_milliseconds = 0;
    std::string check_output;
    VersionFile check_file;
};

// Returns the folder name of version number: four digits at least ("0003").
std::string version_name(int number);

// Returns the version number that a folder name holds, or 0 when the name is no version's.
int version_number(const std::string& name);

// Returns the content of SHA256SUMS for files, line for line as sha256sum prints it.
std::string sums_text(const std::vector<VersionFile>& files);

// Returns the content of entrega.txt for record; its comment as printable_again shows it, so
// that no process that hands over a record can write a character that printable escapes.
std::string record_text(const VersionRecord& record);

// Reads back the content of an entrega.txt into record, also one written before records held
// their due date, minutes late and extension. Returns 0, or -1 when text is not one.
int parse_record(const std::string& text, VersionRecord* record);

// Returns the total size of the files of record (one that parse_record read never sums past
// INT64_MAX).
int64_t total_size(const VersionRecord& record);

// Returns the body of the receipt shown to the student, which the server signs: the
// assignment's title, identifier, version, time, the due date and by how much the version came
// after it, the SHA-256 of the version's entrega.txt (record_digest), the comment as
// printable_again shows it, each file's name and size, and the files' lines as SHA256SUMS has
// them, which sha256sum -c reads.
std::string receipt_text(const VersionRecord& record, const std::string& title,
                         const std::string& record_digest);

// Returns the line that tells the student that record came after its due date (with a newline),
// or an empty text when it did not.
std::string late_text(const VersionRecord& record);

// What the student is told once signed in when nothing is on file yet.
constexpr const char* NOTHING_ON_FILE = "Aun no tiene ninguna entrega guardada.\n";

// Returns what the student is told of record, their latest version on file, once signed in: its
// number, time, whether it came late, and each file's name and size.
std::string on_file_text(const VersionRecord& record);

// Returns the whole receipt: its body, then the line of its signature and the last line.
std::string signed_receipt(const std::string& body, const std::string& signature);

// What a receipt's body says of its version.
struct ReceiptFacts {
    std::string identifier;
    int number = 0;
    std::string time;          // as the receipt gives it
    std::string record_digest; // the SHA-256 of the version's entrega.txt
};

// Reads the facts of the receipt's body back into facts. Returns 0, or -1 when it lacks one.
int read_receipt(const std::string& body, ReceiptFacts* facts);

// Reads a whole receipt back into its signed body and its signature. Returns 0, or -1 when text
// is not made as signed_receipt makes one.
int split_receipt(const std::string& text, std::string* body, std::string* signature);
