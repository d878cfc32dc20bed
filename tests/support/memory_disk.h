// A Disk in memory, for the tests that fail one operation of the store or cut its power.
//
// Its file system hangs from a root folder named at construction (MemoryDisk("almacen")): the
// paths it takes are the root, or the root then "/" and names; any other path is absent
// (ENOENT), and an empty, "." or ".." name is refused (EINVAL), as the store never makes one.
// Nothing follows a link: a link, or a file, where a path needs a folder fails with ENOTDIR
// (also in the middle of a path, where the system would follow a link). The errno values are
// those of Linux otherwise; the root cannot be removed (EBUSY). Handles are never reused.
//
// Durability is strict. A file's bytes survive a power cut only as they were at its last sync;
// a folder's names (what each names) only as they were at its last sync_folder, a new folder's
// none. restore_power() reverts every file and folder to that and drops what no name reaches.
//
// Every name is the disk's user's (USER), with the permissions that the machine's disk gives,
// until make_foreign gives one to another user.
//
// Operations are every call of a method of Disk, numbered from 1. The nth can be made to fail
// without effect (fail_operation), and every one after the nth, as if the machine had died
// (cut_power_after). Every method takes one mutex: write() may come from another thread.
#pragma once

#include "server/store/disk.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class MemoryDisk final : public Disk {
  public:
    // The user the disk works as, and the one that make_foreign gives names to.
    static constexpr uid_t USER = 1000;
    static constexpr uid_t OTHER_USER = 1001;

    // A disk holding only the empty folder root, durable.
    explicit MemoryDisk(std::string root);

    int make_folder(const std::string& path) override;
    int make_private_folder(const std::string& path) override;
    int create_file(const std::string& path) override;
    int create_private_file(const std::string& path) override;
    int give_to_group(const std::string& path, gid_t group, mode_t mode) override;
    int write(int handle, const struct iovec* pieces, int count) override;
    int sync(int handle) override;
    int close(int handle) override;
    int sync_folder(const std::string& path) override;
    int rename_new(const std::string& from, const std::string& to) override;
    int rename_over(const std::string& from, const std::string& to) override;
    int link(const std::string& from, const std::string& to) override;
    int symlink(const std::string& target, const std::string& path) override;
    int unlink(const std::string& path) override;
    int remove_folder(const std::string& path) override;
    int list(const std::string& folder, std::vector<Entry>* entries) override;
    int status_of(const std::string& path, Status* status) override;
    int read_file(const std::string& path, size_t max, std::string* content) override;
    int read_link(const std::string& path, std::string* target) override;
    int lock(const std::string& path, bool wait) override;
    int free_bytes(int64_t* free, int64_t* total) override;
    uid_t user() const override { return USER; }

    // What free_bytes tells from now on: free bytes of a file system of total bytes (by default
    // a terabyte, all of it free); not an operation.
    void set_free_space(int64_t free, int64_t total);

    // The nth operation (from 1, counted since the start or the last restore_power) fails with
    // errno error and does nothing, but for close, which releases its handle all the same.
    void fail_operation(size_t n, int error);
    // Every operation after the nth fails with EIO and does nothing, until restore_power().
    void cut_power_after(size_t n);
    // Power comes back: every file and folder holds what it held when last synced, and what no
    // name then reaches is gone; every handle is closed and every lock released; the cut and
    // the faults still to come end; operations are counted (and logged) from 1 again.
    void restore_power();

    // Returns the number of operations made (since the start or the last restore_power).
    size_t operations() const;
    // Returns the nth operation as "name paths" ("rename_new almacen/A1/.x -> almacen/A1/0001",
    // "write 3 almacen/A1/.x/f (12 bytes)"), or "" when there has been no nth yet.
    std::string operation_name(size_t n) const;
    // Returns every operation so far, the nth at n - 1.
    std::vector<std::string> log() const;

    // Returns everything under the root (the root not included), path to what it is: a file's
    // content, "-> target" for a link, "" for a folder, whose path ends in "/".
    std::map<std::string, std::string> tree() const;
    // Returns what tree() would return after restore_power() now.
    std::map<std::string, std::string> durable_tree() const;
    // Returns the number of handles open (of files and of locks).
    size_t open_handles() const;
    // Gives what path names to OTHER_USER, as if another user had made it; not an operation.
    // Returns false when path names nothing.
    bool make_foreign(const std::string& path);

  private:
    using Id = size_t;
    // A file (content), a folder (entries) or a link (target, durable from its creation), its
    // owner and permissions.
    struct Node {
        Kind kind;
        uid_t owner = USER;
        gid_t group = 0;
        mode_t mode = 0;
        std::string content, durable_content;
        std::map<std::string, Id> entries, durable_entries;
        std::string target;
    };
    // An open file, or a held lock on a folder; path is its name when opened, for the log.
    struct Handle {
        Id node;
        bool is_lock;
        std::string path;
    };
    static constexpr Id NO_NODE = static_cast<Id>(-1);
    static constexpr Id ROOT = 0;

    bool begin(std::string description);
    bool split(const std::string& path, std::vector<std::string>* names) const;
    bool parent_of(const std::string& path, Id* folder, std::string* name,
                   std::vector<Id>* chain = nullptr) const;
    Id find(Id folder, const std::string& name) const;
    bool resolve(const std::string& path, Id* node) const;
    Id add(Kind kind, mode_t mode);
    // Adds a new node of kind and mode under the name path, which must be free. Returns it, or
    // NO_NODE with errno set.
    Id add_named(const std::string& path, Kind kind, mode_t mode);
    int make_with(const std::string& description, const std::string& path, mode_t mode);
    int create_with(const std::string& description, const std::string& path, mode_t mode);
    int rename(const std::string& from, const std::string& to, bool replace);
    std::string describe(int handle) const;
    void walk(Id folder, const std::string& path, bool durable, std::vector<Id>* ancestors,
              std::map<std::string, std::string>* out) const;

    mutable std::mutex mutex_;
    std::string root_;
    std::map<Id, Node> nodes_;
    Id next_node_ = ROOT;
    std::map<int, Handle> handles_;
    int next_handle_ = 3;
    size_t operations_ = 0;
    std::vector<std::string> log_;
    std::map<size_t, int> failures_;
    bool cut_ = false;
    size_t cut_after_ = 0;
    int64_t free_ = 1LL << 40;
    int64_t total_ = 1LL << 40;
};
