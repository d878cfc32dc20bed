// A confined session's process, seen from outside: a stand-in program confines itself with
// confine_session, then tries one thing; what it prints and how it ends show what it may still do.
#include "support/client_runner.h"
#include "support/scratch_folder.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// The file limit that the stand-in confines itself with.
constexpr long FILE_MAX = 4096;

// Returns what the stand-in did with trial, in folder, confined with file_max.
ClientResult run_probe(const ScratchFolder& folder, const std::string& trial,
                       long file_max = FILE_MAX) {
    ClientOptions options;
    options.program = CONFINEMENT_PROBE;
    return run_client({std::to_string(file_max), folder.path(), trial}, options);
}

// What a trial must come to: the line it prints after "confinado", or a kill by SIGSYS.
struct Expected {
    const char* trial;
    const char* line; // nullptr: killed by SIGSYS before it could print
};

TEST(ConfinementTest, EveryRightBeyondTheHeldDescriptorsIsRefusedOrKills) {
    const Expected forbidden[] = {
        {"open", "error EPERM"},        // a file by its path
        {"openat", "error EPERM"},      // a file beneath a folder opened before
        {"create", "error EPERM"},      // a new file there
        {"unlink", "error EPERM"},      // removing one
        {"mkdir", "error EPERM"},       // a new folder
        {"socket", "error EPERM"},      // a TCP socket
        {"unix-socket", "error EPERM"}, // a local one
        {"connect", "error EPERM"},     // a socket made before, to a listener on 127.0.0.1
        {"kill-parent", "error EPERM"}, // a signal to another process
        {"set-owner", "error EPERM"},   // SIGIO sent to another process
        {"raise-limit", "error EPERM"}, // a resource limit raised again
        {"fork", nullptr},              // a new process
        {"execve", nullptr},            // another program
        {"ptrace", nullptr},            // being traced
        {"unshare", nullptr},           // a new namespace
        {"x32", nullptr},               // the x32 ABI's calls
        {"32-bit", nullptr},            // the 32-bit ABI's calls
    };
    ScratchFolder folder;
    for (const Expected& expected : forbidden) {
        SCOPED_TRACE(expected.trial);
        ClientResult result = run_probe(folder, expected.trial);
        if (expected.line == nullptr) {
            EXPECT_EQ(result.signal, SIGSYS);
            EXPECT_EQ(result.out, "confinado\n");
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, std::string("confinado\n") + expected.line + "\n");
        }
    }
    // Nothing was made or removed in the folder.
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"upload"});
}

TEST(ConfinementTest, WhatASessionDoesOnItsDescriptorsStillWorks) {
    struct Allowed {
        const char* trial;
        const char* line;
        long upload_size; // the upload file's size afterwards; -1: not looked at
    };
    const Allowed allowed[] = {
        {"thread", "ok", -1},         // a thread started and joined
        {"pass-descriptor", "ok", 1}, // the upload sent over the pair, received, written to
        {"kill-self", "ok", -1},      // a signal to itself
        {"write-beyond", "error EFBIG", FILE_MAX}, // the limit, without SIGXFSZ ending it
        {"descriptor-32", "error EINVAL", -1},     // no descriptor numbered 32 or beyond
    };
    ScratchFolder folder;
    for (const Allowed& expected : allowed) {
        SCOPED_TRACE(expected.trial);
        ClientResult result = run_probe(folder, expected.trial);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string("confinado\n") + expected.line + "\n");
        struct stat upload {};
        if (expected.upload_size >= 0) {
            ASSERT_EQ(stat((folder / "upload").c_str(), &upload), 0);
            EXPECT_EQ(upload.st_size, expected.upload_size);
        }
    }
}

TEST(ConfinementTest, TheConfinedProcessShowsItsFilterAndLimitsToOthers) {
    ScratchFolder folder;
    ClientOptions options;
    options.program = CONFINEMENT_PROBE;
    options.keep_stdin_open = true;
    ClientProcess probe({std::to_string(FILE_MAX), folder.path(), "wait"}, options);
    ASSERT_TRUE(probe.wait_stdout("confinado\n"));
    std::string proc = "/proc/" + std::to_string(probe.pid());
    std::string status = read_file(proc + "/status");
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    std::string limits = read_file(proc + "/limits");
    // (The runner gives its children no core file already: that limit says nothing here.)
    const char* lowered[] = {"Max file size             4096                 4096 ",
                             "Max open files            32                   32 ",
                             "Max locked memory         0                    0 ",
                             "Max msgqueue size         0                    0 "};
    for (const char* line : lowered)
        EXPECT_NE(limits.find(line), std::string::npos) << line << "\n" << limits;
    probe.close_stdin();
    ClientResult result = probe.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "confinado\nok\n");
}

TEST(ConfinementTest, LimitsThatCannotBeSetAreRefusedWithAReason) {
    ScratchFolder folder;
    ClientResult result = run_probe(folder, "open", -1);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out.rfind("no se puede confinar la sesion: limites: ", 0), 0u) << result.out;
}

} // namespace
