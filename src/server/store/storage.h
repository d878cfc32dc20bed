// Where the server keeps submissions. Each identifier has a folder; each submission becomes one
// version folder in it (0001, 0002, ...), which appears by a single rename once its files and
// manifest are on disk, and is never changed afterwards:
//   carpeta/ID/.staging-XXXXXX/  a session's files while they arrive
//   carpeta/ID/0003/             a committed version: the files, SHA256SUMS, entrega.txt
//   carpeta/ID/ultima -> 0003    the latest version
#pragma once

#include "server/store/disk.h"
#include "server/store/manifest.h"

#include <cstdint>
#include <ctime>
#include <string>

// The longest identifier accepted as a folder name.
constexpr int IDENTIFIER_MAX = 32;

// Returns true when the length bytes of text form an identifier that may name a folder:
// 1 to IDENTIFIER_MAX ASCII letters and digits, nothing else.
bool valid_identifier(const char* text, int length);

// Returns the name under which a requested file is stored: its last path component, or an
// empty string when that is empty, "." or "..".
std::string stored_name(const char* requested);

// Creates the folder of identifier under root unless it is one already, and makes its name
// last (root is synced) when it is new. An entry of that name that is not a folder of the
// disk's user (a link, a file, a folder someone else made) is never used: the report says
// which and why. Returns 0, or -1 with errno set (ENOTDIR when the name is taken by something
// else than a folder, EPERM when by another user's folder).
int make_identifier_folder(Disk& disk, const std::string& root, const std::string& identifier);

// What a commit keeps and refuses.
struct VersionPolicy {
    int keep = 0;      // the most versions kept per identifier; 0 keeps them all
    int64_t quota = 0; // the most bytes of files one identifier keeps; 0: no limit
    time_t due = 0;    // a version committed after it is marked late; 0: none
};

// The results of StagedVersion::commit besides 0.
constexpr int COMMIT_FAILED = -1;     // nothing new is visible, earlier versions as they were
constexpr int COMMIT_OVER_QUOTA = -2; // refused before anything was changed
constexpr int COMMIT_UNCERTAIN = -3;  // the version is visible but not known to last

// A submission on its way: a staging folder of its own in the identifier's folder, removed with
// everything in it when the object goes, unless it has become a version.
class StagedVersion {
  public:
    StagedVersion(Disk& disk, std::string identifier_folder);
    ~StagedVersion();
    StagedVersion(const StagedVersion&) = delete;
    StagedVersion& operator=(const StagedVersion&) = delete;

    // Creates the staging folder. Returns 0, or -1 with errno set.
    int open();
    // Creates the new file name in the staging folder for writing. Returns its handle on
    // disk(), or -1 with errno set.
    int create_file(const std::string& name);
    // Returns the disk that the version is stored on.
    Disk& disk() { return disk_; }
    // Turns the staged files into the identifier's next version: writes SHA256SUMS and
    // entrega.txt for record (whose number, time, due date and lateness it sets), syncs them and
    // the folder, renames the folder to the version's name, points ultima at it and syncs the
    // identifier's folder; then removes the versions beyond policy.keep. Returns 0 only once the
    // version and ultima are known to last; COMMIT_OVER_QUOTA when the version would take the
    // identifier beyond policy.quota; COMMIT_FAILED (errno set) when it could not be stored and
    // everything is as it was; COMMIT_UNCERTAIN (errno set) when the version stays visible
    // although it is not known to last, because it could not be taken back.
    int commit(VersionRecord* record, const VersionPolicy& policy);
    // Removes the staging folder and everything in it, unless it has become a version.
    void discard();
    // Returns the staging folder's path.
    const std::string& path() const { return path_; }

  private:
    // Takes the visible version of record back to the staging folder, with ultima back at
    // previous (empty: no ultima). Returns COMMIT_FAILED, or COMMIT_UNCERTAIN when that fails.
    int withdraw(const VersionRecord& record, const std::string& previous);

    Disk& disk_;
    std::string identifier_folder_;
    std::string path_;
    bool committed_ = false;
};

// Reads the number of the identifier's latest committed version into number (0 when it has
// none). Returns 0, or -1 with errno set when the folder cannot be read.
int latest_version(Disk& disk, const std::string& identifier_folder, int* number);

// Reads the entrega.txt of version number into record. Returns 0, or -1.
int read_version(Disk& disk, const std::string& identifier_folder, int number,
                 VersionRecord* record);

// Reads into bytes the bytes of files that the identifier will still hold in its versions after
// its next commit, given that it keeps at most keep versions (0: all). Returns 0, or -1 with
// errno set when its versions cannot be read.
int held_bytes(Disk& disk, const std::string& identifier_folder, int keep, int64_t* bytes);

// Brings the storage under root back to committed versions only, after a crash: removes every
// staging folder and half-removed version, and points each ultima at the latest version. An
// identifier whose folder cannot be read is left as it is, and so is an identifier's entry that
// make_identifier_folder would not use. Reports what it removed, what it could not read and
// what it left unused, through the server's report. Returns 0, or -1 when root cannot be read.
// Only the server that holds the storage's lock (lock_storage) may call it.
int recover_storage(Disk& disk, const std::string& root);

// Takes the storage's lock for the server's whole life, so that no second server uses root: the
// lock stays held while the listening process, the keeper, lives (its sessions' processes never
// hold it: they reach no storage). Returns the lock's handle, or -1 with errno set (EWOULDBLOCK
// when it is held) and, then, holder set to the process id of the server that holds it (empty
// when that cannot be told).
int lock_storage(Disk& disk, const std::string& root, std::string* holder);
