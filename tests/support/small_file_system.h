// A small file system of its own (a tmpfs), unmounted when it goes; mounting needs privileges
// that a machine may not grant, and tests that need one skip without it.
#pragma once

#include <string>

class SmallFileSystem {
  public:
    // Mounts a tmpfs of size (as mount takes it: "64k", "1m") on a new folder under /tmp.
    explicit SmallFileSystem(const std::string& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Returns true when the file system is mounted; error() says why not otherwise.
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Returns the folder it is mounted on.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};
