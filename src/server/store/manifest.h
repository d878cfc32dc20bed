// What a committed version says of itself: SHA256SUMS, which sha256sum -c verifies, entrega.txt
// for the staff, and the receipt that the student may keep.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One file of a version.
struct VersionFile {
    std::string name;
    int64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits
};

// One submission, as entrega.txt records it.
struct VersionRecord {
    std::string identifier;
    int number = 0;       // 1 for 0001, ...
    time_t committed = 0; // when the version was committed
    std::string client;   // the client's address and port
    bool late = false;    // committed after the deadline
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

// Reads back the content of an entrega.txt into record. Returns 0, or -1 when text is not one.
int parse_record(const std::string& text, VersionRecord* record);

// Returns the total size of the files of record.
int64_t total_size(const VersionRecord& record);

// Returns the SHA-256 of text, as sha256sum prints it.
std::string text_digest(const std::string& text);

// Returns the receipt shown to the student: identifier, version, time, and each file's name,
// size and SHA-256, with the comment as printable_again shows it.
std::string receipt_text(const VersionRecord& record);
