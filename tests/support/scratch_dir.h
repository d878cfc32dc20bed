// A private temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

class ScratchDir {
  public:
    // Creates a new directory under $TMPDIR (or /tmp).
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Returns the directory's absolute path.
    const std::string& path() const { return path_; }
    // Returns the path of name inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Creates (or replaces) the file name with content, making its parent directories.
    // Returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // Creates the directory name and its parents. Returns its path.
    std::string make_directory(const std::string& name) const;

  private:
    std::string path_;
};
