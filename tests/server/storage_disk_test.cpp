// The machine's disk anchored at the storage folder: no operation reaches beyond the folder,
// whether through a link planted in it (an identifier's folder, a version's, .claves, the last
// name of a path) or a path that climbs out or starts elsewhere; the same on a kernel without
// openat2, where it walks one name at a time; and what it does inside works as the store needs.
#include "server/store/storage_disk.h"
#include "support/scratch_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <memory>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Tree = std::map<std::string, std::string>;

// The storage folder and, beside it, the folder that nothing may reach through it, whose name
// starts with the storage's own.
constexpr const char* ROOT = "almacen";
constexpr const char* OUTSIDE = "almacen-fuera";

// Plants the storage and the outside folder in scratch:
//   almacen/A1/0001 -> ../../almacen-fuera/0001  a version folder that is a link out
//   almacen/A1/ultima -> ../../almacen-fuera/f   a link out as the last name
//   almacen/A1/h                                 a file of the storage's own
//   almacen/enlace -> ../almacen-fuera           an identifier's folder that is a link out
//   almacen/.claves -> ../almacen-fuera          the password folder as a link out
//   almacen-fuera/f, almacen-fuera/0001/x, almacen-fuera/0002/
void plant(const ScratchFolder& scratch) {
    write_file(scratch / "almacen/A1/h", "propio");
    write_file(scratch / "almacen-fuera/f", "de fuera");
    write_file(scratch / "almacen-fuera/0001/x", "version de fuera");
    std::filesystem::create_directories(scratch / "almacen-fuera/0002");
    std::filesystem::create_symlink("../../almacen-fuera/0001", scratch / "almacen/A1/0001");
    std::filesystem::create_symlink("../../almacen-fuera/f", scratch / "almacen/A1/ultima");
    std::filesystem::create_symlink("../almacen-fuera", scratch / "almacen/enlace");
    std::filesystem::create_symlink("../almacen-fuera", scratch / "almacen/.claves");
}

// What a link on the way gives: openat2 refuses it (ELOOP), a walk finds no folder (ENOTDIR).
const std::vector<int> THROUGH_A_LINK = {ELOOP, ENOTDIR};

struct EscapeCase {
    const char* name;
    // The operation, on the disk anchored at root (whose path is r).
    std::function<int(Disk& disk, const std::string& r)> call;
    // The errno values it may fail with; none: it works (on the link itself).
    std::vector<int> errors;
    // What it changes in the storage when it works: a path to its new value, or nullptr.
    std::map<std::string, const char*> changes;
};

// Writes to the file that create_file just gave as handle, and closes it. Returns 0, or -1 with
// errno set (also when there is no handle).
int write_and_close(Disk& disk, int handle) {
    if (handle < 0)
        return -1;
    struct iovec piece = {const_cast<char*>("escrito"), 7};
    int written = disk.write(handle, &piece, 1);
    return disk.close(handle) == 0 && written == 0 ? 0 : -1;
}

const std::vector<EscapeCase>& escape_cases() {
    static std::string text;
    static std::vector<Disk::Entry> entries;
    static Disk::Status status;
    static const std::vector<EscapeCase> cases = {
        // Through an identifier's folder that is a link.
        {"make_folder in a linked identifier",
         [](Disk& d, const std::string& r) { return d.make_folder(r + "/enlace/.staging-x"); },
         THROUGH_A_LINK},
        {"create_file in a linked identifier",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/enlace/tarea.s"));
         },
         THROUGH_A_LINK},
        {"create_file in a version of a linked identifier",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/enlace/0002/tarea.s"));
         },
         THROUGH_A_LINK},
        {"read_file in a linked identifier",
         [](Disk& d, const std::string& r) { return d.read_file(r + "/enlace/f", 99, &text); },
         THROUGH_A_LINK},
        {"list of a linked identifier",
         [](Disk& d, const std::string& r) { return d.list(r + "/enlace", &entries); },
         THROUGH_A_LINK},
        {"status_of in a linked identifier",
         [](Disk& d, const std::string& r) { return d.status_of(r + "/enlace/f", &status); },
         THROUGH_A_LINK},
        {"sync_folder in a linked identifier",
         [](Disk& d, const std::string& r) { return d.sync_folder(r + "/enlace/0002"); },
         THROUGH_A_LINK},
        {"lock in a linked identifier",
         [](Disk& d, const std::string& r) { return d.lock(r + "/enlace/0002", false); },
         THROUGH_A_LINK},
        {"unlink in a linked identifier",
         [](Disk& d, const std::string& r) { return d.unlink(r + "/enlace/f"); }, THROUGH_A_LINK},
        {"remove_folder in a linked identifier",
         [](Disk& d, const std::string& r) { return d.remove_folder(r + "/enlace/0002"); },
         THROUGH_A_LINK},
        {"remove_tree of a version in a linked identifier",
         [](Disk& d, const std::string& r) { return remove_tree(d, r + "/enlace/0001"); },
         THROUGH_A_LINK},
        {"rename_new out of a linked identifier",
         [](Disk& d, const std::string& r) {
             return d.rename_new(r + "/enlace/f", r + "/A1/robado");
         },
         THROUGH_A_LINK},
        {"rename_over into a linked identifier",
         [](Disk& d, const std::string& r) { return d.rename_over(r + "/A1/h", r + "/enlace/f"); },
         THROUGH_A_LINK},
        {"link out of a linked identifier",
         [](Disk& d, const std::string& r) { return d.link(r + "/enlace/f", r + "/A1/robado"); },
         THROUGH_A_LINK},
        {"symlink in a linked identifier",
         [](Disk& d, const std::string& r) { return d.symlink("0001", r + "/enlace/ultima"); },
         THROUGH_A_LINK},
        // Through a version's folder that is a link.
        {"create_file in a linked version",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/A1/0001/tarea.s"));
         },
         THROUGH_A_LINK},
        {"list of a linked version",
         [](Disk& d, const std::string& r) { return d.list(r + "/A1/0001", &entries); },
         THROUGH_A_LINK},
        {"remove_tree of a linked version removes the link alone",
         [](Disk& d, const std::string& r) { return remove_tree(d, r + "/A1/0001"); },
         {},
         {{"A1/0001", nullptr}}},
        {"rename_new of a linked version moves the link alone",
         [](Disk& d, const std::string& r) {
             return d.rename_new(r + "/A1/0001", r + "/A1/.borrando-0001");
         },
         {},
         {{"A1/0001", nullptr}, {"A1/.borrando-0001", "-> ../../almacen-fuera/0001"}}},
        // Through the password folder as a link.
        {"create_file in a linked .claves",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/.claves/.nueva-x"));
         },
         THROUGH_A_LINK},
        {"link into a linked .claves",
         [](Disk& d, const std::string& r) { return d.link(r + "/A1/h", r + "/.claves/A1"); },
         THROUGH_A_LINK},
        {"read_file in a linked .claves",
         [](Disk& d, const std::string& r) { return d.read_file(r + "/.claves/f", 99, &text); },
         THROUGH_A_LINK},
        {"list of a linked .claves",
         [](Disk& d, const std::string& r) { return d.list(r + "/.claves", &entries); },
         THROUGH_A_LINK},
        // A link as the last name: refused where it would be followed, else the link itself.
        {"create_file on a link",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/A1/ultima"));
         },
         {EEXIST}},
        {"make_folder on a link",
         [](Disk& d, const std::string& r) { return d.make_folder(r + "/A1/ultima"); },
         {EEXIST}},
        {"symlink on a link",
         [](Disk& d, const std::string& r) { return d.symlink("0002", r + "/A1/ultima"); },
         {EEXIST}},
        {"read_file of a link",
         [](Disk& d, const std::string& r) { return d.read_file(r + "/A1/ultima", 99, &text); },
         {ELOOP}},
        {"list of a link",
         [](Disk& d, const std::string& r) { return d.list(r + "/A1/ultima", &entries); },
         THROUGH_A_LINK},
        {"sync_folder of a link",
         [](Disk& d, const std::string& r) { return d.sync_folder(r + "/A1/0001"); },
         THROUGH_A_LINK},
        {"lock of a link",
         [](Disk& d, const std::string& r) { return d.lock(r + "/A1/0001", false); },
         THROUGH_A_LINK},
        {"unlink of a link removes the link alone",
         [](Disk& d, const std::string& r) { return d.unlink(r + "/A1/ultima"); },
         {},
         {{"A1/ultima", nullptr}}},
        {"rename_over onto a link replaces the link alone",
         [](Disk& d, const std::string& r) { return d.rename_over(r + "/A1/h", r + "/A1/ultima"); },
         {},
         {{"A1/h", nullptr}, {"A1/ultima", "propio"}}},
        {"link of a link names the link alone",
         [](Disk& d, const std::string& r) { return d.link(r + "/A1/ultima", r + "/A1/otra"); },
         {},
         {{"A1/otra", "-> ../../almacen-fuera/f"}}},
        // Paths that climb out, or start elsewhere.
        {"create_file through ..",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "/../almacen-fuera/g"));
         },
         {EINVAL}},
        {"read_file through .. inside",
         [](Disk& d, const std::string& r) {
             return d.read_file(r + "/A1/../../almacen-fuera/f", 99, &text);
         },
         {EINVAL}},
        {"unlink through . and an empty name",
         [](Disk& d, const std::string& r) { return d.unlink(r + "/./A1//h"); },
         {EINVAL}},
        {"create_file at an absolute path outside",
         [](Disk& d, const std::string& r) {
             return write_and_close(d, d.create_file(r + "-fuera/g"));
         },
         {ENOENT}},
        {"unlink at an absolute path outside",
         [](Disk& d, const std::string& r) { return d.unlink(r + "-fuera/f"); },
         {ENOENT}},
        {"read_file at a relative path outside",
         [](Disk& d, const std::string&) { return d.read_file("almacen-fuera/f", 99, &text); },
         {ENOENT}},
        {"rename_new of the root itself",
         [](Disk& d, const std::string& r) { return d.rename_new(r, r + "/A1/raiz"); },
         {EBUSY}},
        {"remove_folder of the root itself",
         [](Disk& d, const std::string& r) { return d.remove_folder(r); },
         {EBUSY}},
    };
    return cases;
}

// Runs the case on a fresh storage. Returns what went wrong, or "".
std::string run_escape_case(const EscapeCase& c) {
    ScratchFolder scratch;
    plant(scratch);
    const std::string root = scratch / ROOT;
    Tree storage = tree_of(root);
    const Tree outside = tree_of(scratch / OUTSIDE);
    std::string problems;
    {
        std::unique_ptr<Disk> disk = open_storage_disk(root);
        if (!disk)
            return std::string("the disk does not open: ") + strerror(errno);
        errno = 0;
        int result = c.call(*disk, root);
        int error = errno;
        if (c.errors.empty() && result != 0)
            problems += std::string("failed: ") + strerror(error) + "; ";
        if (!c.errors.empty() &&
            (result != -1 || std::find(c.errors.begin(), c.errors.end(), error) == c.errors.end()))
            problems += "gave " + std::to_string(result) + " (" + strerror(error) + "); ";
    }
    for (const auto& [path, value] : c.changes)
        if (value == nullptr)
            storage.erase(path);
        else
            storage[path] = value;
    if (tree_of(root) != storage)
        problems += "the storage changed otherwise; ";
    if (tree_of(scratch / OUTSIDE) != outside)
        problems += "something outside the storage changed; ";
    return problems;
}

// Uses every operation of the disk anchored at a fresh storage as the store does. Returns what
// went wrong, or "".
std::string ordinary_use() {
    ScratchFolder scratch;
    const std::string r = scratch / ROOT;
    std::filesystem::create_directory(r);
    std::unique_ptr<Disk> disk = open_storage_disk(r);
    if (!disk)
        return std::string("the disk does not open: ") + strerror(errno);
    Disk& d = *disk;
    mode_t mask = umask(0);
    umask(mask);
    std::string problems;
    auto expect = [&](bool done, const char* what) {
        if (!done)
            problems += std::string(what) + " (" + strerror(errno) + "); ";
    };
    expect(d.make_folder(r + "/A1") == 0 && d.make_private_folder(r + "/.claves") == 0,
           "make the folders");
    expect(write_synced_file(d, r + "/A1/f", "contenido") == 0, "write a synced file");
    expect(d.sync_folder(r + "/A1") == 0 && d.sync_folder(r) == 0, "sync the folders");
    Disk::Status status;
    expect(d.status_of(r + "/A1/f", &status) == 0 && status.kind == Disk::Kind::FILE &&
               status.owner == d.user() && status.mode == (FILE_MODE & ~mask),
           "status of a file");
    expect(d.status_of(r + "/.claves", &status) == 0 && status.kind == Disk::Kind::FOLDER &&
               status.mode == (PRIVATE_FOLDER_MODE & ~mask),
           "status of a private folder");
    expect(d.status_of(r, &status) == 0 && status.kind == Disk::Kind::FOLDER, "status of the root");
    expect(d.status_of(r + "/A1/no/esta", &status) == 0 && status.kind == Disk::Kind::NONE,
           "status of a name whose folder is missing");
    expect(d.link(r + "/A1/f", r + "/.claves/A1") == 0 &&
               d.link(r + "/A1/f", r + "/.claves/A1") == -1 && errno == EEXIST,
           "link, once");
    expect(d.symlink("f", r + "/A1/.ultima-f") == 0 &&
               d.rename_over(r + "/A1/.ultima-f", r + "/A1/ultima") == 0,
           "symlink and rename it over");
    std::string text;
    expect(d.read_link(r + "/A1/ultima", &text) == 0 && text == "f", "read a link");
    expect(d.read_file(r + "/.claves/A1", 99, &text) == 0 && text == "contenido", "read a file");
    expect(d.read_file(r + "/.claves/A1", 3, &text) == -1 && errno == EFBIG, "read too much");
    expect(d.make_folder(r + "/A1/.staging-x") == 0 &&
               d.rename_new(r + "/A1/.staging-x", r + "/A1/0001") == 0 &&
               d.rename_new(r + "/A1/f", r + "/A1/0001") == -1 && errno == EEXIST,
           "rename_new, once");
    std::vector<Disk::Entry> entries;
    expect(d.list(r + "/A1", &entries) == 0 && entries.size() == 3, "list");
    int lock = d.lock(r + "/A1", false);
    expect(lock >= 0 && d.lock(r + "/A1", false) == -1 && errno == EWOULDBLOCK,
           "lock, once at a time");
    expect(d.close(lock) == 0, "release the lock");
    expect(d.unlink(r + "/A1/ultima") == 0 && d.remove_folder(r + "/A1/0001") == 0 &&
               remove_tree(d, r + "/A1") == 0,
           "remove");
    if (tree_of(r) != Tree{{".claves/", ""}, {".claves/A1", "contenido"}})
        problems += "the storage does not hold what was made; ";
    return problems;
}

// Returns the descriptors this process has open.
std::set<int> open_descriptors() {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        open.insert(std::stoi(entry.path().filename()));
    // The listing's own descriptor is closed by now.
    std::erase_if(open, [](int descriptor) { return fcntl(descriptor, F_GETFD) == -1; });
    return open;
}

// Makes openat2 fail with ENOSYS in this process from now on, as on a kernel without it.
// Returns false when no filter can be installed.
bool without_openat2() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What a child without openat2 ends with, besides the problems it writes.
constexpr int NO_FILTER = 3;

} // namespace

TEST(StorageDiskTest, NoOperationReachesBeyondTheStorageFolder) {
    for (const EscapeCase& c : escape_cases())
        EXPECT_EQ(run_escape_case(c), "") << c.name;
}

TEST(StorageDiskTest, WithoutOpenat2ItWalksOneNameAtATimeAsStrictly) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (!without_openat2())
            _exit(NO_FILTER);
        struct open_how how {};
        how.flags = O_PATH;
        std::string problems;
        if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) != -1 || errno != ENOSYS)
            problems = "openat2 is still there; ";
        for (const EscapeCase& c : escape_cases()) {
            std::string found = run_escape_case(c);
            if (!found.empty())
                problems += std::string(c.name) + ": " + found + "\n";
        }
        std::string used = ordinary_use();
        if (!used.empty())
            problems += "ordinary use: " + used;
        _exit(write(report[1], problems.data(), problems.size()) ==
                      static_cast<ssize_t>(problems.size())
                  ? 0
                  : 1);
    }
    close(report[1]);
    std::string problems;
    char buffer[4096];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0)
        problems.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == NO_FILTER)
        GTEST_SKIP() << "no system call filter can be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(problems, "");
}

TEST(StorageDiskTest, WorksInsideItsFolderAsTheStoreNeeds) {
    EXPECT_EQ(ordinary_use(), "");
}

TEST(StorageDiskTest, EveryDescriptorItOpensIsClosedOnExecAndClosedWhenDone) {
    ScratchFolder scratch;
    std::set<int> before = open_descriptors();
    {
        std::unique_ptr<Disk> disk = open_storage_disk(scratch.path());
        ASSERT_TRUE(disk);
        ASSERT_EQ(disk->make_folder(scratch / "A1"), 0);
        int file = disk->create_file(scratch / "A1/f");
        int lock = disk->lock(scratch / "A1", false);
        ASSERT_GE(file, 0);
        ASSERT_GE(lock, 0);
        int opened = 0;
        for (int descriptor : open_descriptors()) {
            if (before.count(descriptor) == 0) {
                ++opened;
                EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0)
                    << "descriptor " << descriptor;
            }
        }
        EXPECT_EQ(opened, 3) << "the root, the file and the lock";
        EXPECT_EQ(disk->close(file), 0);
        EXPECT_EQ(disk->close(lock), 0);
    }
    EXPECT_EQ(open_descriptors(), before) << "the disk leaves nothing open";
}

TEST(StorageDiskTest, OpensOnlyAFolderNamedWithoutALink) {
    ScratchFolder scratch;
    std::filesystem::create_directory(scratch / "almacen");
    std::filesystem::create_symlink("almacen", scratch / "enlace");
    write_file(scratch / "fichero", "");
    EXPECT_TRUE(open_storage_disk(scratch / "almacen"));
    for (const char* name : {"enlace", "fichero", "no-esta"}) {
        errno = 0;
        EXPECT_FALSE(open_storage_disk(scratch / name)) << name;
        EXPECT_NE(errno, 0) << name;
    }
}

TEST(StorageDiskTest, ReadsOnlyRegularFilesAndNeverWaitsOnAFifo) {
    ScratchFolder scratch;
    std::unique_ptr<Disk> disk = open_storage_disk(scratch.path());
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->make_folder(scratch / "A1"), 0);
    ASSERT_EQ(mkfifo((scratch / "A1/fifo").c_str(), 0600), 0);
    // A writer that never writes nor closes, as whoever made the FIFO may keep.
    int writer = open((scratch / "A1/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a FIFO", scratch / "A1/fifo"},
        {"a folder", scratch / "A1"},
    };
    for (const Case& c : cases) {
        auto read = std::async(std::launch::async, [&] {
            std::string text;
            int got = disk->read_file(c.path, 99, &text);
            return got < 0 ? errno : 0;
        });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": read_file waits on it";
            close(writer); // the reader then sees its end
            writer = -1;
        }
        EXPECT_EQ(read.get(), EINVAL) << c.name;
    }
    if (writer >= 0)
        close(writer);
}
