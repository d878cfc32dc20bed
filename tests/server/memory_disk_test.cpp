// The disk in memory that the store's fault tests run on: what a power cut keeps after each kind
// of operation, with and without its syncs; the errors of Linux; an operation made to fail does
// nothing; a cut fails everything after it.
#include "support/memory_disk.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using Tree = std::map<std::string, std::string>;
const std::string R = "almacen";

// Writes content into the new file path, and syncs it when sync_file. Returns 0, or -1.
int put(Disk& disk, const std::string& path, const std::string& content, bool sync_file) {
    // A handle is closed even when the write or the sync fails, which is why close stands first in
    // the last condition: the other way round, a failure would skip it and leave the handle open.
    int file = disk.create_file(path);
    if (file < 0)
        return -1;
    struct iovec piece = {const_cast<char*>(content.data()), content.size()};
    int failed = disk.write(file, &piece, 1) != 0 || (sync_file && disk.sync(file) != 0);
    return disk.close(file) != 0 || failed ? -1 : 0;
}

int write_text(Disk& disk, int handle, const std::string& text) {
    struct iovec piece = {const_cast<char*>(text.data()), text.size()};
    return disk.write(handle, &piece, 1);
}

// almacen/A/f ("f"), almacen/E/ (empty) and almacen/old ("old"), all durable.
void set_up(MemoryDisk& disk) {
    // A failed ASSERT here returns from set_up alone, so the calling test would go on with a
    // half-made disk, already marked as failed.
    ASSERT_EQ(disk.make_folder(R + "/A"), 0);
    ASSERT_EQ(disk.make_folder(R + "/E"), 0);
    ASSERT_EQ(put(disk, R + "/A/f", "f", true), 0);
    ASSERT_EQ(put(disk, R + "/old", "old", true), 0);
    // put has synced the bytes of f and old, but their names last only once the folders holding
    // them are synced. E is empty, so the root's sync is enough for it.
    ASSERT_EQ(disk.sync_folder(R + "/A"), 0);
    ASSERT_EQ(disk.sync_folder(R), 0);
}
// Keys are whole paths. A folder's key ends in a slash and has an empty value, which tells it from
// an empty file, and the root itself is not listed. R must be defined earlier in the file, because
// this is built from it when the program starts.
const Tree BASE = {{R + "/A/", ""}, {R + "/A/f", "f"}, {R + "/E/", ""}, {R + "/old", "old"}};

// Returns base with each path of changes (under the root) set to its value, or erased (nullptr).
Tree with(Tree base, const std::map<std::string, const char*>& changes) {
    // Erasing takes away one key and not what lies below it, so a case that moves a folder must
    // also name its contents, as with "A/" and "A/f".
    for (const auto& [path, value] : changes)
        if (value == nullptr)
            base.erase(R + "/" + path);
        else
            base[R + "/" + path] = value;
    return base;
}

// One row of the power cut table: act runs on the set-up disk, and survives is the whole tree
// expected afterwards, not just the difference.
struct CutCase {
    const char* name;
    std::function<void(MemoryDisk&)> act;
    Tree survives;
};

TEST(MemoryDisk, PowerCutKeepsOnlyWhatWasSynced) {
    // Handles count as success as well as 0, so the check is for a result that isn't negative.
    // EXPECT lets the rest of the act run and report too.
    auto ok = [](int result) { EXPECT_GE(result, 0) << strerror(errno); };
    // Two things become durable apart: a file's bytes by sync on its handle, and the names in a
    // folder by sync_folder on that folder. Each row leaves out or makes some of these syncs, and
    // its expected tree follows from that.
    const std::vector<CutCase> cases = {
        {"new file, nothing synced", [&](MemoryDisk& d) { ok(put(d, R + "/n", "x", false)); },
         BASE},
        {"new file, only its folder synced",
         [&](MemoryDisk& d) {
             // The name is durable but the bytes are not, so after the cut the file is there and
             // empty.
             ok(put(d, R + "/n", "x", false));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"n", ""}})},
        {"new file synced, not its folder", [&](MemoryDisk& d) { ok(put(d, R + "/n", "x", true)); },
         BASE},
        {"new file and its folder synced",
         [&](MemoryDisk& d) {
             ok(put(d, R + "/n", "x", true));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"n", "x"}})},
        {"bytes written after the sync",
         [&](MemoryDisk& d) {
             int file = d.create_file(R + "/n");
             ok(write_text(d, file, "ab"));
             // What is durable is the contents at the moment of the sync: "ab" stays and the later
             // "cd" is lost, although the file was closed normally.
             ok(d.sync(file));
             ok(write_text(d, file, "cd"));
             ok(d.close(file));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"n", "ab"}})},
        {"new folder, its parent synced, not itself",
         [&](MemoryDisk& d) {
             ok(d.make_folder(R + "/B"));
             // The bytes of g are synced, but its name is in B, which is not, so B comes back
             // empty.
             ok(put(d, R + "/B/g", "g", true));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"B/", ""}})},
        {"new folder synced, not its parent",
         [&](MemoryDisk& d) {
             ok(d.make_folder(R + "/B"));
             ok(put(d, R + "/B/g", "g", true));
             // Here g is durable inside B, but the root has no durable entry for B, so the cut
             // leaves no path to either of them.
             ok(d.sync_folder(R + "/B"));
         },
         BASE},
        {"new folder and its parent synced",
         [&](MemoryDisk& d) {
             ok(d.make_folder(R + "/B"));
             ok(put(d, R + "/B/g", "g", true));
             ok(d.sync_folder(R + "/B"));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"B/", ""}, {"B/g", "g"}})},
        {"rename_new, not synced", [&](MemoryDisk& d) { ok(d.rename_new(R + "/old", R + "/n")); },
         BASE},
        {"rename_new synced",
         [&](MemoryDisk& d) {
             ok(d.rename_new(R + "/old", R + "/n"));
             // Both names are in the root, so one sync makes the loss of the old one and the gain
             // of the new one durable together.
             ok(d.sync_folder(R));
         },
         with(BASE, {{"old", nullptr}, {"n", "old"}})},
        {"rename_new of a folder synced",
         [&](MemoryDisk& d) {
             ok(d.rename_new(R + "/A", R + "/B"));
             // A folder keeps its durable contents when it is renamed: set_up had synced A, so f
             // appears under B without another sync of the folder itself.
             ok(d.sync_folder(R));
         },
         with(BASE, {{"A/", nullptr}, {"A/f", nullptr}, {"B/", ""}, {"B/f", "f"}})},
        {"rename_over of a synced file, not synced",
         [&](MemoryDisk& d) {
             ok(put(d, R + "/t", "new", true));
             ok(d.rename_over(R + "/t", R + "/old"));
         },
         BASE},
        {"rename_over of a synced file, synced",
         [&](MemoryDisk& d) {
             ok(put(d, R + "/t", "new", true));
             ok(d.rename_over(R + "/t", R + "/old"));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"old", "new"}})},
        {"rename_over of an unsynced file, synced",
         [&](MemoryDisk& d) {
             ok(put(d, R + "/t", "new", false));
             // The reason a replacing file must be synced before it is renamed: the name now leads
             // to a file with no durable bytes, and the durable "old" it replaced is gone, so an
             // empty file is left.
             ok(d.rename_over(R + "/t", R + "/old"));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"old", ""}})},
        {"rename to another folder, only it synced (the old name stays too)",
         [&](MemoryDisk& d) {
             ok(d.rename_new(R + "/A/f", R + "/E/f"));
             // A still has its durable entry for f because A was not synced after the rename. The
             // file therefore has both names after the cut, A/f from BASE and E/f.
             ok(d.sync_folder(R + "/E"));
         },
         with(BASE, {{"E/f", "f"}})},
        {"unlink, not synced", [&](MemoryDisk& d) { ok(d.unlink(R + "/old")); }, BASE},
        {"unlink synced",
         [&](MemoryDisk& d) {
             ok(d.unlink(R + "/old"));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"old", nullptr}})},
        {"remove_folder, not synced",
         [&](MemoryDisk& d) {
             ok(d.unlink(R + "/A/f"));
             // The loss of f is made durable in A, but the loss of A is never made durable in the
             // root, so A comes back empty.
             ok(d.sync_folder(R + "/A"));
             ok(d.remove_folder(R + "/A"));
         },
         with(BASE, {{"A/f", nullptr}})},
        {"remove_folder synced",
         [&](MemoryDisk& d) {
             ok(d.remove_folder(R + "/E"));
             ok(d.sync_folder(R));
         },
         with(BASE, {{"E/", nullptr}})},
        {"link, not synced", [&](MemoryDisk& d) { ok(d.link(R + "/old", R + "/A/h")); }, BASE},
        {"link synced",
         [&](MemoryDisk& d) {
             ok(d.link(R + "/old", R + "/A/h"));
             // Syncing the folder of the new name is enough, since the bytes were already durable
             // through the old one.
             ok(d.sync_folder(R + "/A"));
         },
         with(BASE, {{"A/h", "old"}})},
        {"symlink, not synced", [&](MemoryDisk& d) { ok(d.symlink("../old", R + "/A/l")); }, BASE},
        {"symlink synced",
         [&](MemoryDisk& d) {
             // A link has no handle to sync: its target lasts together with its name. The tree
             // shows it as "-> " and the target.
             ok(d.symlink("../old", R + "/A/l"));
             ok(d.sync_folder(R + "/A"));
         },
         with(BASE, {{"A/l", "-> ../old"}})},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDisk disk(R);
        set_up(disk);
        c.act(disk);
        // Taken before the power is restored, so that durable_tree is shown to foretell exactly
        // what tree gives afterwards.
        Tree durable = disk.durable_tree();
        disk.restore_power();
        EXPECT_EQ(disk.tree(), c.survives);
        EXPECT_EQ(durable, c.survives);
    }
}

TEST(MemoryDisk, RestorePowerClosesEveryHandleAndLock) {
    MemoryDisk disk(R);
    int file = disk.create_file(R + "/n");
    ASSERT_GE(disk.lock(R, false), 0);
    // The lock counts as a handle too, which makes two with the open file.
    ASSERT_EQ(disk.open_handles(), 2u);
    disk.restore_power();
    EXPECT_EQ(disk.open_handles(), 0u);
    EXPECT_EQ(disk.operations(), 0u);
    // The number of a handle from before the cut must not reach a file any more; it fails as one
    // that was never given.
    EXPECT_EQ(write_text(disk, file, "x"), -1);
    EXPECT_EQ(errno, EBADF);
    // The same lock was held before the cut, so taking it again shows that it was let go. The tree
    // is empty because the name n was never synced.
    EXPECT_GE(disk.lock(R, false), 0);
    EXPECT_EQ(disk.tree(), Tree{});
}

// One row of the error table: call must return -1, set errno to error and leave the tree as it
// was.
struct ErrorCase {
    const char* name;
    std::function<int(MemoryDisk&)> call;
    int error;
};

TEST(MemoryDisk, FailsWithTheErrorsOfLinux) {
    // The lambdas below hold references to these two, so they must outlive the table.
    std::string out;
    std::vector<Disk::Entry> entries;
    const std::vector<ErrorCase> cases = {
        {"make_folder of a folder", [](MemoryDisk& d) { return d.make_folder(R + "/A"); }, EEXIST},
        {"make_folder of a file", [](MemoryDisk& d) { return d.make_folder(R + "/old"); }, EEXIST},
        {"make_folder of the root", [](MemoryDisk& d) { return d.make_folder(R); }, EEXIST},
        {"make_folder in a file", [](MemoryDisk& d) { return d.make_folder(R + "/old/x"); },
         ENOTDIR},
        {"make_folder through a link (never followed)",
         [](MemoryDisk& d) { return d.make_folder(R + "/l/x"); }, ENOTDIR},
        {"make_folder in nothing", [](MemoryDisk& d) { return d.make_folder(R + "/no/x"); },
         ENOENT},
        {"an empty name", [](MemoryDisk& d) { return d.make_folder(R + "//x"); }, EINVAL},
        {"a path outside the root", [](MemoryDisk& d) { return d.make_folder("otro/x"); }, ENOENT},
        {"create_file of a file", [](MemoryDisk& d) { return d.create_file(R + "/old"); }, EEXIST},
        {"create_file of a dangling link", [](MemoryDisk& d) { return d.create_file(R + "/d"); },
         EEXIST},
        {"rename_new onto a name",
         [](MemoryDisk& d) { return d.rename_new(R + "/old", R + "/A/f"); }, EEXIST},
        {"rename_new of nothing", [](MemoryDisk& d) { return d.rename_new(R + "/no", R + "/n"); },
         ENOENT},
        {"rename_new into nothing",
         [](MemoryDisk& d) { return d.rename_new(R + "/old", R + "/no/n"); }, ENOENT},
        {"rename_new of a folder into itself",
         [](MemoryDisk& d) { return d.rename_new(R + "/A", R + "/A/B"); }, EINVAL},
        {"rename_over of a folder onto a full one",
         [](MemoryDisk& d) { return d.rename_over(R + "/E", R + "/A"); }, ENOTEMPTY},
        {"rename_over of a folder onto its parent",
         [](MemoryDisk& d) { return d.rename_over(R + "/A", R); }, ENOTEMPTY},
        {"rename_over of a folder onto a file",
         [](MemoryDisk& d) { return d.rename_over(R + "/E", R + "/old"); }, ENOTDIR},
        {"rename_over of a file onto a folder",
         [](MemoryDisk& d) { return d.rename_over(R + "/old", R + "/E"); }, EISDIR},
        {"link onto a name", [](MemoryDisk& d) { return d.link(R + "/old", R + "/l"); }, EEXIST},
        {"link of a folder", [](MemoryDisk& d) { return d.link(R + "/A", R + "/n"); }, EPERM},
        {"symlink onto a name", [](MemoryDisk& d) { return d.symlink("x", R + "/old"); }, EEXIST},
        {"unlink of a folder", [](MemoryDisk& d) { return d.unlink(R + "/A"); }, EISDIR},
        {"unlink of nothing", [](MemoryDisk& d) { return d.unlink(R + "/no"); }, ENOENT},
        {"remove_folder of a full one", [](MemoryDisk& d) { return d.remove_folder(R + "/A"); },
         ENOTEMPTY},
        {"remove_folder of a file", [](MemoryDisk& d) { return d.remove_folder(R + "/old"); },
         ENOTDIR},
        {"remove_folder of a link", [](MemoryDisk& d) { return d.remove_folder(R + "/l"); },
         ENOTDIR},
        {"remove_folder of the root", [](MemoryDisk& d) { return d.remove_folder(R); }, ENOTEMPTY},
        {"sync_folder of a file", [](MemoryDisk& d) { return d.sync_folder(R + "/old"); }, ENOTDIR},
        {"list of a file", [&](MemoryDisk& d) { return d.list(R + "/old", &entries); }, ENOTDIR},
        {"list of a link", [&](MemoryDisk& d) { return d.list(R + "/l", &entries); }, ENOTDIR},
        {"read_file of more than max",
         [&](MemoryDisk& d) { return d.read_file(R + "/old", 2, &out); }, EFBIG},
        {"read_file of a link", [&](MemoryDisk& d) { return d.read_file(R + "/l", 9, &out); },
         ELOOP},
        {"read_file of a folder", [&](MemoryDisk& d) { return d.read_file(R + "/A", 9, &out); },
         EISDIR},
        {"read_link of a file", [&](MemoryDisk& d) { return d.read_link(R + "/old", &out); },
         EINVAL},
        {"status_of in a file",
         [](MemoryDisk& d) {
             // A file in the middle of the path is an error, whereas a missing folder there is
             // not: further down, the status of no/x succeeds with Kind::NONE.
             Disk::Status status;
             return d.status_of(R + "/old/x", &status);
         },
         ENOTDIR},
        {"write of no handle", [](MemoryDisk& d) { return write_text(d, 99, "x"); }, EBADF},
        {"sync of no handle", [](MemoryDisk& d) { return d.sync(99); }, EBADF},
        {"close of no handle", [](MemoryDisk& d) { return d.close(99); }, EBADF},
        {"lock of a held folder, waiting", [](MemoryDisk& d) { return d.lock(R + "/E", true); },
         EWOULDBLOCK},
        {"lock of a file", [](MemoryDisk& d) { return d.lock(R + "/old", false); }, ENOTDIR},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDisk disk(R);
        set_up(disk);
        // l leads to a real folder, so ENOTDIR for a path through it proves that links aren't
        // followed, and not that the target is missing. d leads to nothing, yet its name still
        // counts as taken. The lock on E is what the waiting case meets: it fails at once instead
        // of hanging the test.
        ASSERT_EQ(disk.symlink("A", R + "/l"), 0);
        ASSERT_EQ(disk.symlink("no", R + "/d"), 0);
        ASSERT_GE(disk.lock(R + "/E", false), 0);
        Tree before = disk.tree();
        // Cleared so that an error left by an earlier call can't pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(disk), -1);
        EXPECT_EQ(errno, c.error) << strerror(errno);
        EXPECT_EQ(disk.tree(), before);
    }
    // The root, even empty, stays.
    MemoryDisk empty(R);
    // The table's disk has a full root, which gives ENOTEMPTY. An empty one has to be refused as
    // well, with EBUSY, because no operation may take the root away.
    EXPECT_EQ(empty.remove_folder(R), -1);
    EXPECT_EQ(errno, EBUSY);
    // Not errors: what lstat finds absent, and the name of a file renamed onto itself.
    MemoryDisk disk(R);
    set_up(disk);
    // Starts as FILE so that NONE below can only come from the call.
    Disk::Status status{Disk::Kind::FILE};
    EXPECT_EQ(disk.status_of(R + "/no/x", &status), 0);
    EXPECT_EQ(status.kind, Disk::Kind::NONE);
    EXPECT_EQ(disk.link(R + "/old", R + "/A/h"), 0);
    // Both names belong to one file after the link. As rename does on Linux, this succeeds and
    // does nothing, so old is still there.
    EXPECT_EQ(disk.rename_over(R + "/old", R + "/A/h"), 0);
    EXPECT_EQ(disk.tree(), with(BASE, {{"A/h", "old"}}));
}

// One row of the fault table. Its name must be the start of what operation_name gives for the
// call, since the test compares the two.
struct FaultCase {
    const char* name;
    // Makes the operation on the set-up disk; file is a handle open on almacen/open ("ab").
    std::function<int(MemoryDisk&, int file)> call;
    // Whether it changes the tree or what is durable when it works.
    bool changes;
};

TEST(MemoryDisk, AFailedOperationDoesNothing) {
    std::string out;
    std::vector<Disk::Entry> entries;
    Disk::Status status;
    const std::vector<FaultCase> cases = {
        {"make_folder", [](MemoryDisk& d, int) { return d.make_folder(R + "/B"); }, true},
        {"make_private_folder", [](MemoryDisk& d, int) { return d.make_private_folder(R + "/B"); },
         true},
        {"create_file", [](MemoryDisk& d, int) { return d.create_file(R + "/n"); }, true},
        {"write", [](MemoryDisk& d, int file) { return write_text(d, file, "cd"); }, true},
        {"sync", [](MemoryDisk& d, int file) { return d.sync(file); }, true},
        {"sync_folder", [](MemoryDisk& d, int) { return d.sync_folder(R + "/A"); }, true},
        {"rename_new", [](MemoryDisk& d, int) { return d.rename_new(R + "/old", R + "/n"); }, true},
        {"rename_over", [](MemoryDisk& d, int) { return d.rename_over(R + "/old", R + "/A/f"); },
         true},
        {"link", [](MemoryDisk& d, int) { return d.link(R + "/old", R + "/n"); }, true},
        {"symlink", [](MemoryDisk& d, int) { return d.symlink("old", R + "/n"); }, true},
        {"unlink", [](MemoryDisk& d, int) { return d.unlink(R + "/old"); }, true},
        {"remove_folder", [](MemoryDisk& d, int) { return d.remove_folder(R + "/E"); }, true},
        {"list", [&](MemoryDisk& d, int) { return d.list(R, &entries); }, false},
        {"status_of", [&](MemoryDisk& d, int) { return d.status_of(R, &status); }, false},
        {"read_file", [&](MemoryDisk& d, int) { return d.read_file(R + "/old", 9, &out); }, false},
        {"read_link", [&](MemoryDisk& d, int) { return d.read_link(R + "/l", &out); }, false},
        {"lock", [](MemoryDisk& d, int) { return d.lock(R + "/E", false); }, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDisk disk(R);
        set_up(disk);
        ASSERT_EQ(disk.symlink("old", R + "/l"), 0);
        int file = disk.create_file(R + "/open");
        // The name is made durable below but the bytes are not, so that the sync case has
        // something to change: the durable contents of open go from nothing to "ab".
        ASSERT_EQ(write_text(disk, file, "ab"), 0);
        ASSERT_EQ(disk.sync_folder(R), 0);
        // A name not yet durable, for a sync_folder to change.
        ASSERT_EQ(disk.make_folder(R + "/A/new"), 0);
        Tree before = disk.tree(), durable = disk.durable_tree();
        // Operations are numbered from 1, so this is the number the next call will have. Looking
        // at the trees is not counted, as the check of operations() further down confirms.
        size_t n = disk.operations() + 1;
        disk.fail_operation(n, ENOSPC);
        errno = 0;
        EXPECT_EQ(c.call(disk, file), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(disk.tree(), before);
        EXPECT_EQ(disk.durable_tree(), durable);
        // A failed operation takes its number as a successful one does, so that the numbers stay
        // the same whether or not a fault is set.
        EXPECT_EQ(disk.operations(), n);
        EXPECT_EQ(disk.operation_name(n).rfind(c.name, 0), 0u) << disk.operation_name(n);
        // The fault strikes once. The same call working right afterwards shows that the fault
        // alone made it fail, and that the failure left nothing half done in its way.
        EXPECT_GE(c.call(disk, file), 0) << "once more, not made to fail";
        // Both trees are compared because some operations change just one: sync and sync_folder
        // leave the visible tree alone and alter what is durable. This also guards the table,
        // since a call that changed nothing would prove nothing above.
        EXPECT_EQ(disk.tree() != before || disk.durable_tree() != durable, c.changes)
            << "once it works";
    }
    // A close made to fail still releases its handle, as on Linux.
    MemoryDisk disk(R);
    int file = disk.create_file(R + "/n");
    // create_file was operation 1, so the close is number 2. The second close is number 3, which
    // isn't made to fail: its EBADF comes from the handle being gone.
    disk.fail_operation(2, EIO);
    EXPECT_EQ(disk.close(file), -1);
    EXPECT_EQ(disk.open_handles(), 0u);
    EXPECT_EQ(disk.close(file), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(MemoryDisk, NothingWorksAfterTheCut) {
    // The store's way to add a version: a staging file, synced, renamed into place.
    const std::string staging = R + "/A1/.staging", version = R + "/A1/0001";
    auto save = [&](MemoryDisk& d) {
        int file = -1;
        // The steps share file by reference: the third sets it and the later ones read it when
        // they run. If the power is already cut by then, it becomes -1 and the rest go on with
        // that.
        std::vector<std::function<int()>> steps = {
            [&] { return d.make_folder(R + "/A1"); },
            [&] { return d.sync_folder(R); },
            [&] { return file = d.create_file(staging); },
            [&] { return write_text(d, file, "data"); },
            [&] { return d.sync(file); },
            [&] { return d.close(file); },
            [&] { return d.sync_folder(R + "/A1"); },
            [&] { return d.rename_new(staging, version); },
            [&] { return d.sync_folder(R + "/A1"); },
        };
        std::vector<int> results;
        // The steps go on after a failure, so that each run makes the same nine operations and the
        // results line up with their numbers.
        for (const auto& step : steps) {
            errno = 0;
            int result = step();
            results.push_back(result < 0 ? errno : 0);
        }
        return results;
    };
    const Tree folder = {{R + "/A1/", ""}};
    const Tree staged = {{R + "/A1/", ""}, {staging, "data"}};
    const Tree saved = {{R + "/A1/", ""}, {version, "data"}};
    // The index is how many operations worked before the cut. The folder lasts from 2, when the
    // root is synced; the staging file from 7, when A1 is synced after the file; the version from
    // 9, when the rename is synced. At 8 the rename has been made but isn't durable, so the
    // staging name comes back. No cut leaves a version with part of its data.
    const std::vector<Tree> survives = {{},     {},     folder, folder, folder,
                                        folder, folder, staged, staged, saved};
    for (size_t cut = 0; cut < survives.size(); cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        MemoryDisk disk(R);
        disk.cut_power_after(cut);
        std::vector<int> results = save(disk);
        for (size_t n = 1; n <= results.size(); n++)
            EXPECT_EQ(results[n - 1], n <= cut ? 0 : EIO) << disk.operation_name(n);
        EXPECT_EQ(disk.operations(), 9u);
        // Creating the file is operation 3, so with an earlier cut the write has no handle to
        // name. The first handle a new disk gives is 3.
        EXPECT_EQ(disk.operation_name(4), cut >= 3 ? "write 3 " + staging + " (4 bytes)"
                                                   : "write -1 (no handle) (4 bytes)");
        EXPECT_EQ(disk.operation_name(8), "rename_new " + staging + " -> " + version);
        disk.restore_power();
        EXPECT_EQ(disk.tree(), survives[cut]);
        EXPECT_EQ(disk.operations(), 0u);
        // Restoring also lifts the cut: operations count from 0 again and are not stopped at the
        // old limit.
        EXPECT_EQ(disk.make_folder(R + "/B"), 0) << "power is back";
    }
}

} // namespace

TEST(MemoryDisk, StatusTellsWhatANameIsAndAFilesSizeAsWritten) {
    MemoryDisk disk(R);
    set_up(disk);
    int file = disk.create_file(R + "/A/nuevo");
    ASSERT_GE(file, 0);
    // The length is given by hand, so the 14 characters are written without the literal's ending
    // null.
    struct iovec piece = {const_cast<char*>("catorce bytes!"), 14};
    ASSERT_EQ(disk.write(file, &piece, 1), 0);
    Disk::Status status;
    ASSERT_EQ(disk.status_of(R + "/A/nuevo", &status), 0);
    EXPECT_EQ(status.kind, Disk::Kind::FILE);
    // The file is still open and was never synced, so the size is that of the bytes written, not
    // of the durable ones.
    EXPECT_EQ(status.size, 14);
    EXPECT_EQ(disk.close(file), 0);
    ASSERT_EQ(disk.status_of(R + "/A", &status), 0);
    EXPECT_EQ(status.kind, Disk::Kind::FOLDER);
}
