// The password store: registration is atomic and never replaces a hash, whatever runs at once;
// issuing enrolment codes holds the accounts' lock only while it stores them; a file of the
// accounts removed as it is read is taken for absent.
#include "server/conversation/password_hash.h"
#include "server/store/enrolment.h"
#include "server/store/guesses.h"
#include "server/store/passwords.h"
#include "server/store/storage_disk.h"
#include "support/memory_disk.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns true when password, hashed with the setting of identifier's stored hash under root,
// gives that hash: what a session and the keeper check between them.
bool matches(Disk& disk, const std::string& root, const std::string& identifier,
             const std::string& password) {
    std::string hash;
    if (read_password(disk, root, identifier, &hash) != 1)
        return false;
    return hash_password(password.data(), password.size(), password_setting(hash)) == hash;
}

// Returns a first password's enrolment code that lasts an hour from now.
EnrolmentCode code_for_an_hour() {
    EnrolmentCode code;
    code.hash = new_password_hash("abcdefgh", 8);
    code.expires = time(nullptr) + 3600;
    return code;
}

// Runs reader twice on disk: as it is, when it must return present, and then with its first
// read of a file failing with ENOENT, as if the file had been removed just before, every other
// operation going as it went. Returns what the second run returns.
int read_as_removed(MemoryDisk* disk, const std::function<int()>& reader, int present) {
    size_t before = disk->operations();
    EXPECT_EQ(reader(), present);
    size_t offset = 0;
    for (size_t n = before + 1; n <= disk->operations() && offset == 0; ++n)
        if (disk->operation_name(n).rfind("read_file ", 0) == 0)
            offset = n - before;
    EXPECT_NE(offset, 0u) << "no file was read";
    disk->fail_operation(disk->operations() + offset, ENOENT);
    return reader();
}

} // namespace

TEST(PasswordsTest, TwoProcessesRegisteringOneIdentifierAtOnceLeaveExactlyOneHash) {
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        ScratchFolder scratch;
        const std::string root = scratch.path();
        std::unique_ptr<Disk> disk = open_storage_disk(root);
        ASSERT_TRUE(disk);
        const std::string passwords[2] = {"primero" + std::to_string(round % 10), "segundo"};
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                char go;
                close(start[1]);
                // Both wait for the same byte-less end of the pipe, then race.
                if (read(start[0], &go, 1) != 0)
                    _exit(99);
                std::string hash = new_password_hash(passwords[i].data(), passwords[i].size());
                _exit(register_password(*disk, root, "A1", hash) + 10);
            }
        }
        close(start[0]);
        close(start[1]);
        int results[2];
        for (int i = 0; i < 2; ++i) {
            int raw = 0;
            ASSERT_EQ(waitpid(children[i], &raw, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(raw));
            results[i] = WEXITSTATUS(raw) - 10;
        }
        ASSERT_EQ(results[0] + results[1], PASSWORD_REGISTERED + PASSWORD_TAKEN)
            << "round " << round << ": " << results[0] << " " << results[1];
        int winner = results[0] == PASSWORD_REGISTERED ? 0 : 1;
        EXPECT_TRUE(matches(*disk, root, "A1", passwords[winner]));
        EXPECT_FALSE(matches(*disk, root, "A1", passwords[1 - winner]));
        EXPECT_EQ(folder_names(root + "/.claves"), std::vector<std::string>{"A1"})
            << "no unfinished hash is left";
    }
}

TEST(PasswordsTest, ARegisteredHashIsNeverReplacedAndUnfinishedOnesAreRemoved) {
    ScratchFolder scratch;
    const std::string root = scratch.path();
    std::unique_ptr<Disk> disk = open_storage_disk(root);
    ASSERT_TRUE(disk);
    ASSERT_EQ(register_password(*disk, root, "A1", new_password_hash("uno", 3)),
              PASSWORD_REGISTERED);
    std::string hash = read_file(root + "/.claves/A1");
    EXPECT_EQ(register_password(*disk, root, "A1", new_password_hash("dos", 3)), PASSWORD_TAKEN);
    EXPECT_EQ(read_file(root + "/.claves/A1"), hash);
    EXPECT_TRUE(matches(*disk, root, "A1", "uno"));
    std::string none;
    EXPECT_EQ(read_password(*disk, root, "B2", &none), 0);

    // What a crash before the link leaves: a hash under a name no identifier can take.
    write_file(scratch / ".claves/.nueva-abc123", "$y$j9T$a medias");
    remove_unfinished_passwords(*disk, root);
    EXPECT_EQ(folder_names(root + "/.claves"), std::vector<std::string>{"A1"});

    // Staff reset a password by removing its file; the next session registers a new one.
    ASSERT_EQ(unlink((root + "/.claves/A1").c_str()), 0);
    EXPECT_EQ(register_password(*disk, root, "A1", new_password_hash("tres", 4)),
              PASSWORD_REGISTERED);
    EXPECT_TRUE(matches(*disk, root, "A1", "tres"));
}

TEST(PasswordsTest, CodesAreHashedWhileSignInsMayLockTheAccountsAndWhatTheyChangeIsKept) {
    ScratchFolder scratch;
    const std::string root = scratch.path();
    std::unique_ptr<Disk> disk = open_storage_disk(root);
    ASSERT_TRUE(disk);
    // A1 has a code that still lasts; B2 and C3 are due one.
    const EnrolmentCode lasting = code_for_an_hour();
    ASSERT_EQ(store_code(*disk, root, "A1", lasting), 0);
    // While B2's is hashed, a session of B2 registers a password under the accounts' lock, as a
    // sign-in by an earlier code does; while C3's is, a sign-in only takes the lock and lets it go.
    std::vector<bool> locked;
    const std::string b2_hash = new_password_hash("dos", 3);
    auto hash_code = [&](const char* code, size_t length) {
        int lock = disk->lock(hash_folder(root), false);
        locked.push_back(lock >= 0);
        if (lock >= 0 && locked.size() == 1) {
            EXPECT_EQ(register_password(*disk, root, "B2", b2_hash), PASSWORD_REGISTERED);
        }
        if (lock >= 0)
            disk->close(lock);
        return new_password_hash(code, length);
    };
    char* printed = nullptr;
    size_t printed_size = 0;
    FILE* out = open_memstream(&printed, &printed_size);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> errors;
    EXPECT_EQ(issue_codes(*disk, root, {"A1", "B2", "C3"}, {}, 7, out, &errors, hash_code), 0);
    fclose(out);
    const std::string lines(printed, printed_size);
    free(printed);
    EXPECT_EQ(locked, std::vector<bool>({true, true}));
    EXPECT_TRUE(errors.empty()) << errors.front();
    // B2's password stands, with no code over it; C3 alone is given one.
    EXPECT_EQ(lines.rfind("C3\t", 0), 0u) << lines;
    EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
    std::string hash;
    EXPECT_EQ(read_password(*disk, root, "B2", &hash), 1);
    EXPECT_EQ(hash, b2_hash);
    EnrolmentCode code;
    EXPECT_EQ(read_code(*disk, root, "B2", &code), 0);
    EXPECT_EQ(read_code(*disk, root, "C3", &code), 1);
    EXPECT_EQ(read_code(*disk, root, "A1", &code), 1);
    EXPECT_EQ(code.hash, lasting.hash);
}

TEST(PasswordsTest, AFileOfTheAccountsRemovedAsItIsReadIsTakenForAbsent) {
    const std::string root = "almacen";
    MemoryDisk disk{root};
    ASSERT_EQ(register_password(disk, root, "A1", new_password_hash("uno", 3)),
              PASSWORD_REGISTERED);
    ASSERT_EQ(store_code(disk, root, "B2", code_for_an_hour()), 0);
    {
        Guesses counting;
        ASSERT_EQ(counting.keep_on(disk, root), 0);
        int address_failures = 0;
        auto alive = [] { return true; };
        ASSERT_TRUE(counting.begin_check("C3", "192.0.2.1", {}, alive));
        counting.end_check("C3", "192.0.2.1", false, {}, alive, &address_failures);
    }
    struct Case {
        const char* name;
        std::function<int()> reader;
        int present; // what reader returns of the file there
    };
    const Case cases[] = {
        {"a password",
         [&] {
             std::string hash;
             return read_password(disk, root, "A1", &hash);
         },
         1},
        {"an enrolment code",
         [&] {
             EnrolmentCode code;
             return read_code(disk, root, "B2", &code);
         },
         1},
        {"the counts of failed sign-ins",
         [&] {
             Guesses counts;
             return counts.keep_on(disk, root);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_as_removed(&disk, c.reader, c.present), 0);
    }
}
