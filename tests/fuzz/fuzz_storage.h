// What the server's fuzz targets share: a template storage that a whole, well-formed session
// filled, one run's folders around a copy of it, and the checks that a run stayed inside its
// storage. Linked into a target, it also gives every new password a cheap hashing setting
// (CHEAP_SETTING), so that a run costs microseconds and not the tens of milliseconds of the real
// one.
#pragma once

#include <string>

// The files every session is asked for, in order.
inline constexpr const char* REQUESTED_FILES[] = {"tarea.s", "memoria.txt"};

// The identifier that the template storage knows, with its password and one version.
inline constexpr char KNOWN_IDENTIFIER[] = "alumno1";
inline constexpr char KNOWN_PASSWORD[] = "clave12";
// The identifier that has an enrolment code in the template storage, and the code; it never
// expires.
inline constexpr char CODED_IDENTIFIER[] = "alumno3";
inline constexpr char ENROLMENT_CODE[] = "codigo12";

// The setting that every new password is hashed with in these targets: SHA-256 crypt at its
// fewest rounds, with a fixed salt.
inline constexpr char CHEAP_SETTING[] = "$5$rounds=1000$fuzzsaltfuzzsalt";

// Runs one whole session of the server on a socket pair, storing into folder and asking for
// REQUESTED_FILES, with stream as all that the client sends.
void run_server_session(const std::string& folder, std::string stream);

// Makes the base folder of this process's runs (under TMPDIR, else /dev/shm or /tmp; removed at
// exit), with kind in its name, and in it the template storage, where a session registered
// KNOWN_IDENTIFIER with KNOWN_PASSWORD and stored its first version, and CODED_IDENTIFIER has
// ENROLMENT_CODE. Aborts when it cannot.
void make_template_storage(const char* kind);

// One run's folders in the base folder: the storage, a copy of the template; a sibling folder
// with a file of its own; an empty working folder, the current folder while the run lives.
// Aborts when they cannot be made.
class StorageRun {
  public:
    StorageRun();
    // Goes back to the previous current folder and removes the run's folders.
    ~StorageRun();
    StorageRun(const StorageRun&) = delete;
    StorageRun& operator=(const StorageRun&) = delete;

    // Returns the storage folder's path.
    const std::string& storage() const { return storage_; }
    // Aborts unless nothing outside the storage was made, removed or changed (the template, the
    // sibling and working folders), every link in the storage resolves inside it, and no
    // staging folder is left in it.
    void check() const;

  private:
    std::string run_;
    std::string storage_;
    std::string previous_folder_;
    std::string outside_before_; // what check compares with: everything but the storage
};
