// Where the server keeps submissions. Each identifier has a folder; each submission becomes one
// version folder in it (0001, 0002, ...), which appears by a single rename once its files and
// manifest are on disk, and is never changed afterwards:
//   carpeta/ID/.staging-XXXXXX/  a session's files while they arrive
//   carpeta/ID/0003/             a committed version: the files, SHA256SUMS, entrega.txt
//   carpeta/ID/ultima -> 0003    the latest version
#pragma once

#include "server/manifest.h"

#include <cstdint>
#include <ctime>
#include <string>

// The longest identifier accepted as a folder name.
constexpr int IDENTIFIER_MAX = 32;

// The link that names an identifier's latest version.
constexpr const char* LATEST_LINK = "ultima";

// Returns true when the length bytes of text form an identifier that may name a folder:
// 1 to IDENTIFIER_MAX ASCII letters and digits, nothing else.
bool valid_identifier(const char* text, int length);

// Returns the name under which a requested file is stored: its last path component, or an
// empty string when that is empty, "." or "..".
std::string stored_name(const char* requested);

// Creates the folder path (its parent must exist) unless it is already one. Returns 0, or -1
// after reporting the failure on standard error.
int make_folder(const std::string& path);

// Writes content to a new file name in folder and syncs it to disk. Returns 0, or -1 with errno
// set (a partial file is removed).
int write_synced_file(const std::string& folder, const std::string& name,
                      const std::string& content);

// Syncs the folder path itself, so that the names created or renamed in it last. Returns 0, or -1.
int sync_folder(const std::string& path);

// What a commit keeps and refuses.
struct VersionPolicy {
    int keep = 0;        // the most versions kept per identifier; 0 keeps them all
    int64_t quota = 0;   // the most bytes of files one identifier keeps; 0: no limit
    time_t deadline = 0; // a version committed after it is marked late; 0: none
};

// The results of commit_version besides 0.
constexpr int COMMIT_FAILED = -1;
constexpr int COMMIT_OVER_QUOTA = -2;

// A submission on its way: a staging folder of its own in the identifier's folder, removed with
// everything in it when the object goes, unless it has become a version.
class StagedVersion {
  public:
    explicit StagedVersion(std::string identifier_folder);
    ~StagedVersion();
    StagedVersion(const StagedVersion&) = delete;
    StagedVersion& operator=(const StagedVersion&) = delete;

    // Creates the staging folder. Returns 0, or -1 with errno set.
    int open();
    // Creates the new file name in the staging folder for writing. Returns its descriptor, or
    // -1 with errno set.
    int create_file(const std::string& name);
    // Turns the staged files into the identifier's next version: writes SHA256SUMS and
    // entrega.txt for record (whose number, time and late mark it sets), syncs them and the
    // folder, renames the folder to the version's name, syncs the identifier's folder, moves
    // ultima and then removes the versions beyond policy.keep. Returns 0; COMMIT_OVER_QUOTA
    // when the version would take the identifier beyond policy.quota; COMMIT_FAILED (errno
    // set) when it could not be stored. On any failure nothing new is visible.
    int commit(VersionRecord* record, const VersionPolicy& policy);
    // Removes the staging folder and everything in it, unless it has become a version.
    void discard();
    // Returns the staging folder's path.
    const std::string& path() const { return path_; }

  private:
    std::string identifier_folder_;
    std::string path_;
    bool committed_ = false;
};

// Returns the number of the identifier's latest committed version, 0 when it has none.
int latest_version(const std::string& identifier_folder);

// Reads the entrega.txt of version number into record. Returns 0, or -1.
int read_version(const std::string& identifier_folder, int number, VersionRecord* record);

// Returns the bytes of files that the identifier will still hold in its versions after its next
// commit, given that it keeps at most keep versions (0: all).
int64_t held_bytes(const std::string& identifier_folder, int keep);

// Brings the storage under root back to committed versions only, after a crash: removes every
// staging folder and half-removed version, and points each ultima at the latest version.
// Reports what it removed on standard error. Returns 0, or -1 when root cannot be read.
int recover_storage(const std::string& root);
