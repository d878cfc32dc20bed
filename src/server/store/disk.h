// The one door to the disk: every operation of the store (its versions, its passwords, its
// recovery) goes through a Disk, so that each can fail or be cut short by a power failure in the
// tests exactly where it would on a real machine. A disk hangs from a root folder: its paths are
// plain strings, the root's path or that path then "/" and names, and no symbolic link on them
// is ever followed (the machine's own disk is open_storage_disk's, in storage_disk.h).
//
// A name created, renamed or removed lasts through a power cut only once its folder has been
// synced; a file's bytes only once the file has been synced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

// What a process does with files already open, by their handles, needing no path: writing,
// syncing and closing them. A process that is handed open files and holds no disk writes
// through one of these.
class FileWriter {
  public:
    virtual ~FileWriter() = default;

    // Writes every byte of the count pieces at the end of the file of handle. Returns 0, or -1
    // with errno set. Safe to call from another thread than the one that created the file.
    virtual int write(int handle, const struct iovec* pieces, int count) = 0;
    // Syncs the content of the file of handle. Returns 0, or -1 with errno set.
    virtual int sync(int handle) = 0;
    // Closes handle (a file's, or a lock's, which it releases). Returns 0, or -1 with errno set.
    virtual int close(int handle) = 0;
};

// Returns the writer of this machine's plain descriptors (a handle is a descriptor).
FileWriter& descriptor_writer();

// A file system below one folder, its root, and what its user (the server's) may do there.
class Disk : public FileWriter {
  public:
    // What a name is, as lstat tells it.
    enum class Kind { NONE, FILE, FOLDER, LINK, OTHER };

    // One name in a folder.
    struct Entry {
        std::string name;
        Kind kind;
        uid_t owner; // the user it belongs to
    };

    // What a name is and who may change it, as lstat tells it.
    struct Status {
        Kind kind = Kind::NONE;
        uid_t owner = 0;  // the user it belongs to
        mode_t mode = 0;  // its permission bits
        int64_t size = 0; // a file's bytes
    };
    // Returns true when the handles of files are the system's descriptors, which can be passed
    // to another process.
    virtual bool handles_are_descriptors() const { return false; }
    // Opens the folder path for reading as a descriptor of this process, one that a program it
    // starts may be handed. Returns the descriptor, or -1 with errno set (ENOTSUP on a disk
    // whose handles are not descriptors).
    virtual int open_folder(const std::string& path);

    // Creates the folder path (its parent must exist). Returns 0, or -1 with errno set (EEXIST
    // when the name is taken).
    virtual int make_folder(const std::string& path) = 0;
    // Creates the folder path as make_folder does, but one that only the disk's user may
    // enter. Returns 0, or -1 with errno set (EEXIST when the name is taken).
    virtual int make_private_folder(const std::string& path) = 0;
    // Creates the new file path for writing. Returns its handle, or -1 with errno set (EEXIST
    // when the name is taken).
    virtual int create_file(const std::string& path) = 0;
    // Creates the new file path as create_file does, but one that only the disk's user may
    // read. Returns its handle, or -1 with errno set (EEXIST when the name is taken).
    virtual int create_private_file(const std::string& path) = 0;
    // Gives the file or folder path (never a link) to group, with the permissions mode. Returns
    // 0, or -1 with errno set.
    virtual int give_to_group(const std::string& path, gid_t group, mode_t mode) = 0;
    // Syncs the folder path, so that the names created, renamed and removed in it last.
    // Returns 0, or -1 with errno set.
    virtual int sync_folder(const std::string& path) = 0;
    // Renames from to to, which must not exist. Returns 0, or -1 with errno set (EEXIST when
    // to exists).
    virtual int rename_new(const std::string& from, const std::string& to) = 0;
    // Renames from to to, replacing what to names, in one step. Returns 0, or -1 with errno set.
    virtual int rename_over(const std::string& from, const std::string& to) = 0;
    // Makes to a second name of the file from; to must not exist. Returns 0, or -1 with errno
    // set (EEXIST when to exists).
    virtual int link(const std::string& from, const std::string& to) = 0;
    // Creates path as a symbolic link to target. Returns 0, or -1 with errno set.
    virtual int symlink(const std::string& target, const std::string& path) = 0;
    // Removes the name path (a file or a link, never a folder). Returns 0, or -1 with errno set.
    virtual int unlink(const std::string& path) = 0;
    // Removes the empty folder path. Returns 0, or -1 with errno set.
    virtual int remove_folder(const std::string& path) = 0;
    // Reads the names in folder (without "." and "..") into entries. Returns 0, or -1 with
    // errno set; a listing that fails is never taken for an empty one.
    virtual int list(const std::string& folder, std::vector<Entry>* entries) = 0;
    // Tells what path names, without following a link, its owner and its permissions, into
    // status (kind Kind::NONE when nothing). Returns 0, or -1 with errno set for any failure but
    // the name's absence.
    virtual int status_of(const std::string& path, Status* status) = 0;
    // Reads the whole file path into content, failing with EINVAL when it is not a regular file
    // and with EFBIG when it holds more than max bytes. Returns 0, or -1 with errno set.
    virtual int read_file(const std::string& path, size_t max, std::string* content) = 0;
    // Reads the target of the symbolic link path into target. Returns 0, or -1 with errno set.
    virtual int read_link(const std::string& path, std::string* target) = 0;
    // Takes an exclusive lock on the folder path, waiting while another holder has it (wait),
    // or failing at once with EWOULDBLOCK (not wait). The lock is held until its handle is
    // closed, by this process and by the processes forked from it that keep the handle.
    // Returns the handle, or -1 with errno set.
    virtual int lock(const std::string& path, bool wait) = 0;
    // Reads the bytes that the disk's user may still write on the root's file system into free,
    // and the file system's whole size into total. Returns 0, or -1 with errno set.
    virtual int free_bytes(int64_t* free, int64_t* total) = 0;
    // Returns the user that the disk works as: the names it makes are this user's.
    virtual uid_t user() const = 0;
};

// Returns what a name of kind is, in the words of the report ("un enlace simbolico").
const char* kind_name(Disk::Kind kind);

// Who may read a file that write_synced_file makes: the disk's user and its group (the staff's,
// when the server has one), or its user alone.
enum class Readers { GROUP, USER_ONLY };

// Writes content to the new file path, for readers, and syncs it. Returns 0, or -1 with errno
// set (a partial file is removed).
int write_synced_file(Disk& disk, const std::string& path, const std::string& content,
                      Readers readers = Readers::GROUP);

// Reads the whole file path into content as Disk::read_file does, from the one file it opens.
// Returns 1, 0 when nothing is at path, or -1 with errno set.
int read_file_if_any(Disk& disk, const std::string& path, size_t max, std::string* content);

// Removes path and everything under it, without following links. Returns 0 (also when path
// does not exist), or -1 with errno set.
int remove_tree(Disk& disk, const std::string& path);

// Makes something new at folder/prefix followed by a random suffix with create (a folder, a
// synced file), drawing another suffix while the name is taken. Returns its path, or an empty
// string with errno set.
std::string create_hidden(const std::string& folder, const char* prefix,
                          const std::function<int(const std::string& path)>& create);
