// A private folder for one test, and the file helpers that tests use inside it.
#pragma once

#include <map>
#include <string>
#include <vector>

class ScratchFolder {
  public:
    // Creates a new empty folder under the temporary directory ($TMPDIR, or /tmp).
    ScratchFolder();
    // Removes the folder with everything in it.
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Returns the folder's absolute path.
    const std::string& path() const { return path_; }
    // Returns the path of name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Returns the whole content of the file at path, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

// Creates (or replaces) the file at path with content, making its parent folders; throws when
// it cannot be written. Returns path.
std::string write_file(const std::string& path, const std::string& content);

// Returns the names in the folder at path, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string& path);

// Returns the identifiers with a password hash in the storage folder store, sorted: the names of
// its password folder that are identifiers (not the receipts' key, a hash being written, a code,
// the count of failures).
std::vector<std::string> hashed_identifiers(const std::string& store);

// Returns everything under the folder at path (itself not included), without following a link,
// each path relative to it with what it is: a file's content, "-> target" for a link, "" for a
// folder (whose path ends in "/"), "(otro)" for anything else.
std::map<std::string, std::string> tree_of(const std::string& path);
