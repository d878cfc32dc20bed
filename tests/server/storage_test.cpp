// The server's storage without the network: versions committed whole, ultima, pruning, the
// quota, and what start-up recovery leaves after a crash.
#include "server/store/manifest.h"
#include "server/store/storage.h"
#include "server/store/storage_disk.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the folder name inside scratch. Returns its path.
std::string make_folder_in(const ScratchFolder& scratch, const std::string& name) {
    std::filesystem::create_directories(scratch / name);
    return scratch / name;
}

// Returns the disk anchored at the scratch folder (nullptr, with a failure, when it cannot be).
std::unique_ptr<Disk> disk_at(const ScratchFolder& scratch) {
    // A function that returns a value cannot use ASSERT_TRUE, so this only records the failure;
    // each test repeats the check with ASSERT_TRUE before it dereferences the disk.
    std::unique_ptr<Disk> disk = open_storage_disk(scratch.path());
    EXPECT_TRUE(disk) << strerror(errno);
    return disk;
}

// Stages files (name → content) for identifier_folder on disk and commits them. Returns the
// result of the commit, with the version's record in record.
int commit_files(Disk& disk, const std::string& identifier_folder,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const VersionPolicy& policy, VersionRecord* record) {
    // The staging lives only as long as this function: whatever commit does not turn into a
    // version goes when staged is destroyed.
    StagedVersion staged(disk, identifier_folder);
    if (staged.open() < 0)
        return -100;
    // The fields that describe the hand-in come from the caller of commit; number and committed
    // are read back from record afterwards, which is why it is passed by pointer.
    record->identifier = "A1";
    record->client = "127.0.0.1:4000";
    record->comment = "hecho";
    for (const auto& [name, content] : files) {
        int file = staged.create_file(name);
        EXPECT_GE(file, 0);
        EXPECT_EQ(write(file, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        // Closed before hashing, so that sha256_of_file reads back what reached the disk rather
        // than hashing content in memory. The entry is appended: a record used for a second commit
        // must be emptied first, or it would list the earlier files too.
        close(file);
        record->files.push_back({name, static_cast<int64_t>(content.size()),
                                 sha256_of_file(staged.path() + "/" + name)});
    }
    return staged.commit(record, policy);
}

} // namespace

// Each round commits one more version to the same folder and checks it from both sides: the files
// as they lie on disk, and the record that read_version rebuilds from them. The second name has a
// space and a backslash, the characters most likely to break a line of SHA256SUMS or entrega.txt.
TEST(StorageTest, CommitsNumberedVersionsThatSha256sumVerifiesAndMovesUltima) {
    ScratchFolder scratch;
    std::unique_ptr<Disk> disk = disk_at(scratch);
    ASSERT_TRUE(disk);
    const std::string folder = make_folder_in(scratch, "A1");
    for (int round = 1; round <= 3; ++round) {
        VersionRecord record;
        // The file grows with the round (5000, 10000, 15000 bytes), so a record read from the
        // wrong version shows in its size. The empty policy prunes nothing: all three versions are
        // still there at the end.
        ASSERT_EQ(commit_files(*disk, folder,
                               {{"tarea.s", std::string(5000 * round, 'x')},
                                {"con espacio y \\barra.txt", "texto " + std::to_string(round)}},
                               {}, &record),
                  0);
        EXPECT_EQ(record.number, round);
        std::string version = folder + "/" + version_name(round);
        EXPECT_TRUE(sums_verify(version)) << read_file(version + "/SHA256SUMS");
        EXPECT_EQ(link_target(folder + "/ultima"), version_name(round));
        // Starts empty on purpose: whatever it holds afterwards was read from the disk and not
        // left over from the commit.
        VersionRecord read;
        ASSERT_EQ(read_version(*disk, folder, round, &read), 0)
            << read_file(version + "/entrega.txt");
        EXPECT_EQ(read.number, round);
        EXPECT_EQ(read.committed, record.committed);
        EXPECT_EQ(read.client, "127.0.0.1:4000");
        EXPECT_EQ(read.comment, "hecho");
        ASSERT_EQ(read.files.size(), 2u);
        EXPECT_EQ(read.files[1].name, "con espacio y \\barra.txt");
        EXPECT_EQ(read.files[0].size, 5000 * round);
    }
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"0001", "0002", "0003", "ultima"}));
    // Set to 0, which is no version here, so that a call that succeeds without writing its answer
    // still fails the check for 3.
    int latest = 0;
    EXPECT_EQ(latest_version(*disk, folder, &latest), 0);
    EXPECT_EQ(latest, 3);
}

// Holds sums_text to the real tool byte for byte, over names that need care: sha256sum escapes a
// backslash in a name and marks that line with a leading backslash, while spaces and UTF-8 bytes
// stay as they are.
TEST(StorageTest, Sha256sumsTextIsWhatSha256sumPrints) {
    ScratchFolder scratch;
    std::vector<VersionFile> files;
    for (std::string name : {"a.txt", "con espacio", "barra\\invertida", "tilde\xc3\xb1", "-x"}) {
        std::string path = write_file(scratch / name, "contenido de " + name);
        // The size is left at 0 although the files are not empty; only the name and the hash take
        // part in the text.
        files.push_back({name, 0, sha256_of_file(path)});
    }
    int status = 0;
    // The files are named in the order of the vector, because the output follows the arguments.
    // The single quotes keep the shell from touching the space and the backslash, and -- keeps -x
    // from being read as an option.
    std::string printed = run_command("cd '" + scratch.path() +
                                          "' && sha256sum -- a.txt 'con espacio' "
                                          "'barra\\invertida' 'tilde\xc3\xb1' -x",
                                      &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(sums_text(files), printed);
}

TEST(StorageTest, ADroppedStagingLeavesNothingAndEarlierVersionsAsTheyWere) {
    ScratchFolder scratch;
    std::unique_ptr<Disk> disk = disk_at(scratch);
    ASSERT_TRUE(disk);
    const std::string folder = make_folder_in(scratch, "A1");
    VersionRecord record;
    ASSERT_EQ(commit_files(*disk, folder, {{"tarea.s", "uno"}}, {}, &record), 0);
    {
        // The block ends without a commit, and the destructor of StagedVersion has to remove the
        // folder and the file written in it.
        StagedVersion staged(*disk, folder);
        ASSERT_EQ(staged.open(), 0);
        int file = staged.create_file("tarea.s");
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "dos", 3), 3);
        close(file);
    }
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"0001", "ultima"}));
    EXPECT_EQ(read_file(folder + "/0001/tarea.s"), "uno");
    EXPECT_EQ(link_target(folder + "/ultima"), "0001");
}

// Runs a series of commits for each policy and compares both what each commit returned and what
// was left, so a refused commit that still pruned or moved something would show.
TEST(StorageTest, KeepsTheNewestVersionsAndHoldsToTheQuota) {
    struct Case {
        // How many versions stay after a commit; 0 keeps them all.
        int keep;
        // Bytes that the versions kept may add up to; 0 sets no limit.
        int64_t quota;
        std::vector<int> sizes;        // one commit of a file of each size
        std::vector<int> results;      // what each commit gives
        std::vector<std::string> left; // the folder afterwards
    };
    // The quota is inclusive and counts the handed-in files, not the manifests beside them: 25
    // bytes fit in 25 and 26 do not. Three files of 10 under 25 stop at the third, as 20 + 10 is
    // 30. With keep 2, the last commit would drop 0002 and still hold 10 + 20, so it is refused
    // and 0002 stays.
    const Case cases[] = {
        {0, 0, {10, 10, 10}, {0, 0, 0}, {"0001", "0002", "0003", "ultima"}},
        {1, 0, {10, 10, 10}, {0, 0, 0}, {"0003", "ultima"}},
        {2, 0, {10, 10, 10}, {0, 0, 0}, {"0002", "0003", "ultima"}},
        {0, 25, {10, 10, 10}, {0, 0, COMMIT_OVER_QUOTA}, {"0001", "0002", "ultima"}},
        {0, 25, {26}, {COMMIT_OVER_QUOTA}, {}},
        {0, 25, {25}, {0}, {"0001", "ultima"}},
        // With -k 2 the oldest version goes at the commit, so it does not count.
        {2, 25, {10, 10, 10, 20}, {0, 0, 0, COMMIT_OVER_QUOTA}, {"0002", "0003", "ultima"}},
        {1, 25, {20, 20, 25}, {0, 0, 0}, {"0003", "ultima"}},
    };
    for (const Case& c : cases) {
        // A fresh store for each case, so that numbering starts at 0001 and no earlier bytes
        // count.
        ScratchFolder scratch;
        std::unique_ptr<Disk> disk = disk_at(scratch);
        ASSERT_TRUE(disk);
        const std::string folder = make_folder_in(scratch, "A1");
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            VersionRecord record;
            EXPECT_EQ(commit_files(*disk, folder, {{"f", std::string(c.sizes[i], 'z')}},
                                   {c.keep, c.quota, 0}, &record),
                      c.results[i])
                << "keep " << c.keep << " quota " << c.quota << " commit " << i;
        }
        EXPECT_EQ(folder_names(folder), c.left) << "keep " << c.keep << " quota " << c.quota;
        for (const std::string& name : c.left) {
            // ultima is a link to one of the versions already checked, not a version of its own.
            if (name != "ultima") {
                EXPECT_TRUE(sums_verify(folder + "/" + name));
            }
        }
    }
}

TEST(StorageTest, MarksAVersionCommittedAfterTheDeadlineAsLate) {
    ScratchFolder scratch;
    std::unique_ptr<Disk> disk = disk_at(scratch);
    ASSERT_TRUE(disk);
    const std::string folder = make_folder_in(scratch, "A1");
    VersionRecord on_time, late;
    // The third field of the policy is the deadline. An hour ahead and one second behind leave no
    // doubt on either side, however slowly the test runs.
    ASSERT_EQ(commit_files(*disk, folder, {{"f", "a"}}, {0, 0, time(nullptr) + 3600}, &on_time), 0);
    ASSERT_EQ(commit_files(*disk, folder, {{"f", "b"}}, {0, 0, time(nullptr) - 1}, &late), 0);
    VersionRecord read;
    ASSERT_EQ(read_version(*disk, folder, 1, &read), 0);
    EXPECT_FALSE(read.late);
    ASSERT_EQ(read_version(*disk, folder, 2, &read), 0);
    EXPECT_TRUE(read.late);
}

TEST(StorageTest, RecoveryRemovesWhatACrashLeftAndPointsUltimaAtTheLatest) {
    ScratchFolder scratch;
    std::unique_ptr<Disk> disk = disk_at(scratch);
    ASSERT_TRUE(disk);
    const std::string folder = make_folder_in(scratch, "A1");
    VersionRecord record;
    ASSERT_EQ(commit_files(*disk, folder, {{"f", "uno"}}, {}, &record), 0);
    // Emptied because commit_files appends to files; otherwise the second version would also list
    // the f of the first.
    record = {};
    ASSERT_EQ(commit_files(*disk, folder, {{"f", "dos"}}, {}, &record), 0);
    // A crash: a staging folder with a half file, a version half removed, a link half made,
    // and ultima still on the older version.
    write_file(scratch / "A1/.staging-abc123/f", "a medias");
    write_file(scratch / "A1/.borrando-0000/f", "viejo");
    ASSERT_EQ(symlink("0002", (folder + "/.ultima-0002").c_str()), 0);
    ASSERT_EQ(unlink((folder + "/ultima").c_str()), 0);
    ASSERT_EQ(symlink("0001", (folder + "/ultima").c_str()), 0);
    // An identifier whose only version went: its ultima goes too.
    const std::string other = make_folder_in(scratch, "B2");
    // The link dangles: B2 has no 0001, so there is no version that recovery could point it at.
    ASSERT_EQ(symlink("0001", (other + "/ultima").c_str()), 0);
    write_file(scratch / "B2/.staging-q/f", "x");

    // One call recovers the whole store, both A1 and B2; a failure in either would show below.
    ASSERT_EQ(recover_storage(*disk, scratch.path()), 0);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"0001", "0002", "ultima"}));
    EXPECT_EQ(link_target(folder + "/ultima"), "0002");
    EXPECT_TRUE(sums_verify(folder + "/0001"));
    EXPECT_TRUE(sums_verify(folder + "/0002"));
    EXPECT_EQ(folder_names(other), std::vector<std::string>{});
}

TEST(StorageTest, EntregaTextReadsBackAndRefusesWhatIsNotOne) {
    VersionRecord record;
    record.identifier = "X9";
    record.number = 12;
    record.committed = 1800000000;
    record.client = "10.0.0.1:5";
    record.late = true;
    record.files = {{"a b.txt", 7, std::string(64, 'a')}, {"c", 0, std::string(64, 'b')}};
    // The backslash is a real character here, followed by x09: text already escaped must come back
    // as it went in, neither decoded to a tab nor escaped again.
    record.comment = "una \\x09 linea";
    VersionRecord read;
    ASSERT_EQ(parse_record(record_text(record), &read), 0) << record_text(record);
    EXPECT_EQ(read.identifier, "X9");
    EXPECT_EQ(read.number, 12);
    EXPECT_EQ(read.committed, 1800000000);
    EXPECT_TRUE(read.late);
    ASSERT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.files[0].name, "a b.txt");
    EXPECT_EQ(read.files[1].size, 0);
    EXPECT_EQ(read.comment, "una \\x09 linea");
    EXPECT_EQ(total_size(read), 7);
    std::string whole = record_text(record);
    // Returns whole with the sizes of its two files replaced by first and second.
    auto sized = [&](const std::string& first, const std::string& second) {
        // The 9 is the length of "fichero: ", so exactly the one digit of the size is replaced.
        // The second search runs after the first replacement, so first must not be "0", or it
        // would find the wrong line.
        std::string text = whole;
        text.replace(text.find("fichero: 7 ") + 9, 1, first);
        text.replace(text.find("fichero: 0 ") + 9, 1, second);
        return text;
    };
    // 9223372036854775806 + 1 is exactly INT64_MAX, the largest total accepted; the cases below go
    // one past it.
    ASSERT_EQ(parse_record(sized("9223372036854775806", "1"), &read), 0) << "INT64_MAX in all";
    EXPECT_EQ(total_size(read), INT64_MAX);
    // Starts with text that is empty, lacks its last character, has a line too many in front or
    // lacks its beginning. Among the sizes, 9223372036854775808 overflows alone, while twice
    // 4611686018427387904 overflows only in the sum, each half being valid.
    for (const std::string& broken :
         {std::string(""), whole.substr(0, whole.size() - 1), "otra cosa\n" + whole,
          whole.substr(whole.find("version")),
          // Sizes past what one number holds, alone or summed.
          sized("9223372036854775808", "0"), sized("99999999999999999999", "0"),
          sized("9223372036854775807", "1"), sized("4611686018427387904", "4611686018427387904"),
          sized("-1", "0")})
        EXPECT_EQ(parse_record(broken, &read), -1) << broken;
}
