// The session's process as an administrator sees it from outside, through /proc: a program that
// started afresh (an address layout of its own), confined before it read a byte of its client,
// holding its connection and its channel to the keeper and nothing else; and a session that is
// stopped and continued, as by a debugger or a job control signal, goes on where it was.
#include "protocol/message.h"
#include "support/openssl_code.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Returns the lines of /proc/PID/status, name to value.
std::map<std::string, std::string> status_of(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// Returns what each open descriptor of pid is, number to the target of its /proc link.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> open;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return open;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        ssize_t length =
            readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        open[std::stoi(entry->d_name)] = length > 0 ? std::string(target, length) : "";
    }
    closedir(listing);
    return open;
}

// Returns the start of the first mapping of the file whose path ends with name in pid's memory,
// or an empty string when there is none.
std::string base_of(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0)
            return line.substr(0, line.find('-'));
    return "";
}

// Returns the name of the library of the C runtime that pid maps, as it ends its path.
std::string c_library_of(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find("/libc.so");
        if (at != std::string::npos)
            return line.substr(at);
    }
    return "";
}

// A server with two sessions waiting for their identifiers.
struct SessionProcessTest : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(server.port(), 0) << server.report();
        for (WireClient* client : {&first, &second})
            ASSERT_EQ(client->next_command(), OP_IDENTIFIER) << client->text;
        sessions = server.session_pids();
        ASSERT_EQ(sessions.size(), 2u) << server.report();
    }

    ScratchFolder scratch;
    ServerProcess server{{"-d", scratch / "entregas", "tarea.s"}};
    WireClient first{server.port()};
    WireClient second{server.port()};
    std::vector<pid_t> sessions;
};

TEST_F(SessionProcessTest, EverySessionHasAnAddressLayoutOfItsOwn) {
    std::ifstream randomize("/proc/sys/kernel/randomize_va_space");
    int randomized = 2;
    randomize >> randomized;
    if (randomized == 0)
        GTEST_SKIP() << "this machine lays out no process at random";
    std::string library = c_library_of(sessions[0]);
    ASSERT_FALSE(library.empty());
    for (const std::string& mapped : {library, std::string("/ondrevia-session")}) {
        std::string one = base_of(sessions[0], mapped);
        std::string other = base_of(sessions[1], mapped);
        ASSERT_FALSE(one.empty()) << mapped;
        EXPECT_NE(one, other) << mapped << " lies at the same address in both sessions";
        EXPECT_NE(one, base_of(server.pid(), mapped)) << mapped << " as in the listener";
    }
}

// The C library's heap begins a random distance past the program's image, and so is as random
// as the program's own place. A program without a loader (a static PIE) has its heap put at a
// fixed address and at most 1 GiB past it: 18 bits of randomness, where the program's place has
// 28. The sanitizers' heap is not the C library's and has no [heap] mapping.
TEST_F(SessionProcessTest, ASessionsHeapLiesPastItsProgramAsRandomAsTheProgram) {
    // Far more than a program's image and the heap's random distance from it (at most 1 GiB on
    // x86-64), far less than the span that the program's place is drawn from (1 TiB).
    constexpr uint64_t NEAR = uint64_t{16} << 30;
    for (pid_t session : sessions) {
        std::string program = base_of(session, "/ondrevia-session");
        std::string heap = base_of(session, "[heap]");
        ASSERT_FALSE(program.empty()) << "its maps not read";
        if (heap.empty())
            continue;
        uint64_t program_at = std::stoull(program, nullptr, 16);
        uint64_t heap_at = std::stoull(heap, nullptr, 16);
        ASSERT_GT(heap_at, program_at) << "the heap at " << heap << ", the program at " << program;
        EXPECT_LT(heap_at - program_at, NEAR)
            << "the heap at " << heap << ", the program at " << program;
    }
}

TEST_F(SessionProcessTest, ASessionIsConfinedAndHoldsOnlyItsConnectionAndItsChannel) {
    for (pid_t session : sessions) {
        std::map<std::string, std::string> status = status_of(session);
        EXPECT_EQ(status["NoNewPrivs"], "1");
        EXPECT_EQ(status["Seccomp"], "2") << "no system-call filter";
        std::map<int, std::string> open = descriptors_of(session);
        std::vector<int> numbers;
        for (const auto& [number, target] : open)
            numbers.push_back(number);
        EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
            << "standard input and output, the report, the connection, the channel, the stop's "
               "pipe";
        EXPECT_EQ(open[0], "/dev/null");
        EXPECT_EQ(open[1], "/dev/null");
        EXPECT_EQ(open[3].rfind("socket:", 0), 0u) << open[3];
        EXPECT_EQ(open[4].rfind("socket:", 0), 0u) << open[4];
        EXPECT_EQ(open[5].rfind("pipe:", 0), 0u) << open[5];
        EXPECT_EQ(open[6].rfind("pipe:", 0), 0u) << open[6];
        for (const auto& [number, target] : open)
            EXPECT_EQ(target.find(scratch.path()), std::string::npos)
                << "descriptor " << number << " reaches the storage: " << target;
    }
}

TEST_F(SessionProcessTest, ASessionStoppedAndContinuedGoesOnWhereItWas) {
    ASSERT_EQ(kill(sessions[0], SIGSTOP), 0);
    // The stop is seen by the kernel before the session is continued.
    for (int tries = 0; tries < 500 && status_of(sessions[0])["State"].rfind("T", 0) != 0; ++tries)
        usleep(10000);
    ASSERT_EQ(status_of(sessions[0])["State"].rfind("T", 0), 0u);
    ASSERT_EQ(kill(sessions[0], SIGCONT), 0);
    first.answer(OP_IDENTIFIER, "A1");
    EXPECT_EQ(first.next_command(), OP_SET_PASSWORD) << first.text << server.report();
    first.answer(OP_SET_PASSWORD, "clave1");
    EXPECT_EQ(first.next_command(), OP_SEND_FILE) << first.text << server.report();
}

} // namespace

// A server without TLS starts sessions that hold no OpenSSL: its relocated data would be every
// idle session's own pages. The one with TLS starts the program that carries it.
TEST(SessionProgramsTest, OnlyTheEncryptedSessionsProgramCarriesOpenSsl) {
    const std::string server = SERVER_BINARY;
    const std::string folder = server.substr(0, server.find_last_of('/'));
    const std::string plain = read_file(folder + "/ondrevia-session");
    const std::string encrypted = read_file(folder + "/ondrevia-session-tls");
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ(plain.find(OPENSSL_CODE_MARK), std::string::npos);
    EXPECT_NE(encrypted.find(OPENSSL_CODE_MARK), std::string::npos);
}
