// A fresh folder under /tmp for one test, removed with everything in it when it goes.
#pragma once

#include <string>

class ScratchFolder {
  public:
    // Creates /tmp/ondrevia-<tag>-XXXXXX.
    explicit ScratchFolder(const std::string& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // Returns the path of name inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes content to a new file name in the folder.
    void write(const std::string& name, const std::string& content) const;
    // Returns the content of the file name in the folder (empty when it is missing).
    std::string read(const std::string& name) const;
    // Returns true when the folder holds nothing.
    bool empty() const;

  private:
    std::string path_;
};
