// Every operation of the store failing, one at a time, and the power cut after each: whole
// sessions run in-process on a disk in memory (a first submission with its new password, a
// returning one with -k), and the start-up recovery. After each run, and again after a power cut
// and the recovery of the next start: every version in sight is whole, every hand-in and
// password the client was told of is there, nothing half remains, and what the client was not
// told of left the earlier versions and ultima exactly as they were.
#include "protocol/message.h"
#include "server/conversation/dialogue.h"
#include "server/conversation/password_hash.h"
#include "server/store/digest.h"
#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/passwords.h"
#include "server/store/storage.h"
#include "support/in_process_session.h"
#include "support/memory_disk.h"
#include "support/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string ROOT = "almacen";
const std::string IDENTIFIER = "A1";
const std::string FOLDER = ROOT + "/" + IDENTIFIER;
const std::string PASSWORD = "clave1";
const char* const REQUESTED[] = {"tarea.s", "memoria.txt"};

// The files of one submission, in the order asked for.
using Files = std::vector<std::pair<std::string, std::string>>;

// Returns the files of the nth submission: distinct contents, one of them empty now and then.
Files submission(int n) {
    return {{"tarea.s", "movl $" + std::to_string(n) + ", %eax\n"},
            {"memoria.txt", n % 3 == 0 ? "" : std::string(100 + n, 'a' + n % 26)}};
}

// Returns the SHA-256 of content as sha256sum prints it.
std::string digest_of(const std::string& content) {
    Sha256 digest;
    digest.add(content.data(), content.size());
    return digest.finish();
}

// What the client of one session was told.
struct Outcome {
    bool password_set = false; // "Password establecido"
    int confirmed = 0;         // the version that "Entrega registrada como version" named
    int uncertain = 0;         // the version that the server could not confirm
    bool closed = false;       // the close command arrived
    std::string text;          // everything shown
};

// Reads every message the server sends on peer until it ends, into outcome.
void collect(int peer, Outcome* outcome) {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(peer, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    for (size_t at = 0; at + HEADER_SIZE <= bytes.size();) {
        MessageHeader header;
        memcpy(header.image, bytes.data() + at, HEADER_SIZE);
        at += HEADER_SIZE;
        unsigned char opcode = header_opcode(header);
        if (opcode == OP_DATA || opcode == OP_SEND_FILE) {
            auto length = static_cast<size_t>(std::max(header_length(header), 0));
            if (opcode == OP_DATA)
                outcome->text += bytes.substr(at, length);
            at += length;
        }
        outcome->closed = outcome->closed || opcode == OP_CLOSE;
    }
    const std::string& text = outcome->text;
    outcome->password_set = text.find("Password establecido") != std::string::npos;
    for (auto [mark, number] : {std::pair{"Entrega registrada como version ", &outcome->confirmed},
                                {"puede que quede guardada como version ", &outcome->uncertain}}) {
        size_t found = text.find(mark);
        if (found != std::string::npos)
            *number = atoi(text.c_str() + found + strlen(mark));
    }
}

// Runs one whole session of the server on disk, with everything the client answers sent at
// once: the identifier, the password (with opcode), the files and a comment.
Outcome run_session(Disk& disk, unsigned char password_opcode, const Files& files, int keep) {
    std::string stream = message(OP_IDENTIFIER, IDENTIFIER) + message(password_opcode, PASSWORD);
    for (const auto& file : files)
        stream += upload_messages(file.second);
    stream += message(OP_READ_LINE, "hecho");
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Outcome outcome;
    std::thread client([&] {
        EXPECT_EQ(write(ends[1], stream.data(), stream.size()),
                  static_cast<ssize_t>(stream.size()));
        shutdown(ends[1], SHUT_WR);
        collect(ends[1], &outcome);
        close(ends[1]);
    });
    ServerOptions options;
    options.folder = ROOT.c_str();
    options.files.assign(std::begin(REQUESTED), std::end(REQUESTED));
    options.keep = keep;
    options.quota = 1 << 20; // never reached, but read at every commit
    // The report would hold thousands of lines; it is not what these tests look at.
    int saved_error = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(quiet, STDERR_FILENO);
    run_session_in_process(ends[0], options, 1, disk);
    dup2(saved_error, STDERR_FILENO);
    close(saved_error);
    close(quiet);
    client.join();
    return outcome;
}

// Plants tree (as MemoryDisk::tree gives it) on disk, all of it synced.
void plant(MemoryDisk* disk, const std::map<std::string, std::string>& tree) {
    for (const auto& [path, what] : tree) {
        if (path.back() == '/') {
            ASSERT_EQ(disk->make_folder(path.substr(0, path.size() - 1)), 0) << path;
        } else if (what.rfind("-> ", 0) == 0) {
            ASSERT_EQ(disk->symlink(what.substr(3), path), 0) << path;
        } else {
            ASSERT_EQ(write_synced_file(*disk, path, what), 0) << path;
        }
    }
    ASSERT_EQ(disk->sync_folder(ROOT), 0);
    for (const auto& [path, what] : tree) {
        if (path.back() == '/') {
            ASSERT_EQ(disk->sync_folder(path.substr(0, path.size() - 1)), 0) << path;
        }
    }
    disk->restore_power();
}

// The versions of the identifier that the store shows: number to files, by name.
using Versions = std::map<int, std::map<std::string, std::string>>;

// Reads the versions in sight and checks that each is whole: its entrega.txt reads back, and its
// SHA256SUMS lists exactly its files with their digests. Faults are reported with at.
Versions whole_versions(Disk& disk, const std::string& at) {
    Versions versions;
    std::vector<Disk::Entry> entries;
    if (disk.list(FOLDER, &entries) < 0)
        return versions;
    for (const Disk::Entry& entry : entries) {
        int number = version_number(entry.name);
        if (number == 0)
            continue;
        std::string version = FOLDER + "/" + entry.name;
        VersionRecord record;
        EXPECT_EQ(read_version(disk, FOLDER, number, &record), 0) << at << ": " << version;
        std::string sums;
        EXPECT_EQ(disk.read_file(version + "/" + SUMS_FILE, 1 << 20, &sums), 0) << at;
        std::string expected_sums;
        std::map<std::string, std::string>& files = versions[number];
        for (const VersionFile& file : record.files) {
            std::string content;
            EXPECT_EQ(disk.read_file(version + "/" + file.name, 1 << 20, &content), 0)
                << at << ": " << version << "/" << file.name;
            EXPECT_EQ(digest_of(content), file.sha256) << at << ": " << version << "/" << file.name;
            EXPECT_EQ(static_cast<int64_t>(content.size()), file.size) << at;
            expected_sums += file.sha256 + "  " + file.name + "\n";
            files[file.name] = content;
        }
        EXPECT_EQ(sums, expected_sums) << at << ": " << version;
    }
    return versions;
}

// Returns the files as a version holds them.
std::map<std::string, std::string> by_name(const Files& files) {
    return {files.begin(), files.end()};
}

// Returns what ultima names, "" when there is none.
std::string latest_link(Disk& disk) {
    std::string target;
    return disk.read_link(FOLDER + "/" + LATEST_LINK, &target) == 0 ? target : "";
}

// Checks the store as the session left it (restarted: after the recovery of a new start),
// against the versions before the session, the files it sent and what its client was told.
void check_store(MemoryDisk* disk, const Versions& before, const Files& sent, int keep,
                 const Outcome& outcome, bool restarted, const std::string& at) {
    Versions now = whole_versions(*disk, at);
    std::string expected_latest = now.empty() ? "" : version_name(now.rbegin()->first);
    EXPECT_EQ(latest_link(*disk), expected_latest) << at;
    int fresh = outcome.confirmed != 0 ? outcome.confirmed : outcome.uncertain;
    for (const auto& [number, files] : now) {
        if (before.count(number)) {
            EXPECT_EQ(files, before.at(number)) << at << ": version " << number << " changed";
        } else {
            EXPECT_EQ(number, fresh) << at << ": version " << number << " nobody was told of";
            EXPECT_EQ(files, by_name(sent)) << at;
        }
    }
    if (outcome.confirmed != 0) {
        EXPECT_TRUE(now.count(outcome.confirmed)) << at << ": the confirmed hand-in is lost";
        int newer_kept = 0;
        for (auto version = before.rbegin(); version != before.rend(); ++version)
            if (keep == 0 || ++newer_kept < keep) {
                EXPECT_TRUE(now.count(version->first)) << at << ": version " << version->first;
            }
    } else {
        for (const auto& [number, files] : before)
            EXPECT_TRUE(now.count(number)) << at << ": version " << number << " is gone";
    }
    // A registration is whole or absent, and the one that was told of is there.
    std::string hash;
    int known = read_password(*disk, ROOT, IDENTIFIER, &hash);
    if (outcome.password_set || !before.empty()) {
        EXPECT_EQ(known, 1) << at << ": the password is lost";
    }
    if (known == 1) {
        EXPECT_EQ(hash_password(PASSWORD.data(), PASSWORD.size(), hash), hash) << at;
    }
    if (restarted) {
        for (const auto& [path, what] : disk->tree()) {
            // Below the root only the hashes' folder is hidden, and nothing inside anything.
            std::string below = path.substr(ROOT.size() + 1);
            bool hidden_inside = below.find("/.") != std::string::npos;
            bool hidden_here = below[0] == '.' && below.rfind(".claves/", 0) != 0;
            EXPECT_FALSE(hidden_inside || hidden_here) << at << ": left behind: " << path;
        }
    }
}

// Returns the tree after the sessions of submissions first to last (first registering the
// password), each with keep, on a disk of its own.
std::map<std::string, std::string> store_after(int first, int last, int keep) {
    MemoryDisk disk(ROOT);
    for (int n = first; n <= last; ++n) {
        Outcome outcome =
            run_session(disk, n == first ? OP_SET_PASSWORD : OP_PASSWORD, submission(n), keep);
        EXPECT_TRUE(outcome.closed) << outcome.text;
    }
    disk.restore_power();
    return disk.tree();
}

// One way to fail the nth operation: its errno, or 0 for a power cut after it.
const int FAULTS[] = {EIO, ENOSPC, 0};

// Returns a disk holding tree, all of it synced, whose nth operation from now on fails with
// fault (or after which the power is cut, when fault is 0).
std::unique_ptr<MemoryDisk> disk_with_fault(const std::map<std::string, std::string>& tree,
                                            size_t n, int fault) {
    auto disk = std::make_unique<MemoryDisk>(ROOT);
    plant(disk.get(), tree);
    if (fault == 0)
        disk->cut_power_after(n);
    else
        disk->fail_operation(n, fault);
    return disk;
}

// Returns the description of the fault: the mode and the operation it hit.
std::string describe(const MemoryDisk& disk, size_t n, int fault) {
    return (fault == 0 ? "power cut after operation "
                       : std::string(strerror(fault)) + " at operation ") +
           std::to_string(n) + " (" + disk.operation_name(n) + ")";
}

// Walks every operation of one session (a new student's when before is empty, else a
// returning one's) over every fault, and checks the store after each.
void walk_session(const std::map<std::string, std::string>& base, int keep) {
    MemoryDisk reference(ROOT);
    plant(&reference, base);
    const Versions before = whole_versions(reference, "before");
    const unsigned char opcode = before.empty() ? OP_SET_PASSWORD : OP_PASSWORD;
    const Files sent = submission(before.empty() ? 1 : before.rbegin()->first + 1);
    size_t walked = 0;
    for (size_t n = 1; !::testing::Test::HasFailure(); ++n) {
        bool reached = false;
        for (int fault : FAULTS) {
            std::unique_ptr<MemoryDisk> faulty = disk_with_fault(base, n, fault);
            MemoryDisk& disk = *faulty;
            Outcome outcome = run_session(disk, opcode, sent, keep);
            // A fault the session did not reach would hit the checks: power comes back first.
            bool hit = disk.operations() >= n;
            reached = reached || hit;
            std::string at = describe(disk, n, fault) + "; told: " + outcome.text;
            if (fault != 0 && hit)
                check_store(&disk, before, sent, keep, outcome, false, at);
            disk.restore_power();
            ASSERT_EQ(recover_storage(disk, ROOT), 0) << at;
            remove_unfinished_passwords(disk, ROOT);
            check_store(&disk, before, sent, keep, outcome, true, at + " (restarted)");
        }
        if (!reached)
            break;
        walked = n;
    }
    EXPECT_GT(walked, 20u) << "a whole session makes that many operations";
}

} // namespace

TEST(DiskFaultsTest, ANewStudentsSubmissionAndPasswordSurviveEveryFaultOrAreNotAcknowledged) {
    walk_session({}, 0);
}

TEST(DiskFaultsTest, AReturningSubmissionWithKeepSurvivesEveryFaultOrLeavesEverythingAsItWas) {
    walk_session(store_after(1, 3, 2), 2);
}

TEST(DiskFaultsTest, StartUpRecoveryThroughEveryFaultNeverLosesAVersionOrUltima) {
    std::map<std::string, std::string> crashed = store_after(1, 3, 0);
    // What a crash leaves: a staging folder, a version half removed, a link half made, and
    // ultima still on an older version.
    crashed[FOLDER + "/.staging-abc123/"] = "";
    crashed[FOLDER + "/.staging-abc123/tarea.s"] = "a medias";
    crashed[FOLDER + "/.borrando-0000/"] = "";
    crashed[FOLDER + "/.borrando-0000/tarea.s"] = "viejo";
    crashed[FOLDER + "/.ultima-0003"] = "-> 0003";
    crashed[FOLDER + "/ultima"] = "-> 0002";
    crashed[ROOT + "/.claves/.nueva-77-0"] = "$y$a medias";
    MemoryDisk reference(ROOT);
    plant(&reference, crashed);
    const Versions before = whole_versions(reference, "before");
    ASSERT_EQ(before.size(), 3u);
    const Outcome none;
    size_t walked = 0;
    for (size_t n = 1; !HasFailure(); ++n) {
        bool reached = false;
        for (int fault : FAULTS) {
            std::unique_ptr<MemoryDisk> faulty = disk_with_fault(crashed, n, fault);
            MemoryDisk& disk = *faulty;
            recover_storage(disk, ROOT);
            remove_unfinished_passwords(disk, ROOT);
            bool hit = disk.operations() >= n;
            reached = reached || hit;
            std::string at = describe(disk, n, fault);
            if (fault != 0 && hit) {
                std::string latest = latest_link(disk);
                EXPECT_TRUE(latest == "0002" || latest == "0003") << at << ": ultima " << latest;
                EXPECT_EQ(whole_versions(disk, at), before) << at;
            }
            // The next start, with no fault, finishes the job.
            disk.restore_power();
            ASSERT_EQ(recover_storage(disk, ROOT), 0) << at;
            remove_unfinished_passwords(disk, ROOT);
            check_store(&disk, before, {}, 0, none, true, at + " (restarted)");
        }
        if (!reached)
            break;
        walked = n;
    }
    EXPECT_GT(walked, 10u);
}

TEST(DiskFaultsTest, AVersionThatCannotBeTakenBackIsToldAsUncertainNeverAsNothingStored) {
    // The sync that would make the version last fails, and so does its way back out of sight.
    MemoryDisk probe(ROOT);
    plant(&probe, {});
    Outcome plain = run_session(probe, OP_SET_PASSWORD, submission(1), 0);
    ASSERT_TRUE(plain.closed) << plain.text;
    size_t sync_at = 0;
    std::vector<std::string> log = probe.log();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].rfind("rename_new " + FOLDER + "/.staging-", 0) == 0)
            for (size_t j = i + 1; j < log.size() && sync_at == 0; ++j)
                if (log[j] == "sync_folder " + FOLDER)
                    sync_at = j + 1;
    ASSERT_NE(sync_at, 0u) << "the commit syncs the identifier's folder";

    MemoryDisk disk(ROOT);
    plant(&disk, {});
    disk.fail_operation(sync_at, EIO);
    for (size_t n = sync_at + 1; n < sync_at + 8; ++n)
        disk.fail_operation(n, EIO);
    Outcome outcome = run_session(disk, OP_SET_PASSWORD, submission(1), 0);
    EXPECT_FALSE(outcome.closed);
    EXPECT_EQ(outcome.confirmed, 0) << outcome.text;
    EXPECT_EQ(outcome.text.find("No se ha guardado nada"), std::string::npos) << outcome.text;
    Versions now = whole_versions(disk, "uncertain");
    if (!now.empty()) {
        EXPECT_EQ(outcome.uncertain, 1) << outcome.text;
    }
}
