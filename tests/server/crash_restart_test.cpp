// The storage through crashes and a full file system. A stream of submissions from several
// clients at once while the server is killed (SIGKILL, its whole process group, as a crash of
// the machine would) at random moments and started again: after every restart the store holds
// only whole versions, every submission that a client saw closed (the real client's status 0)
// is there exactly as sent, no staging folder is left, the password store parses and every
// registered identifier still signs in. Then submissions into a small file system that fills
// at random points: the same holds after each, the student is told when nothing was stored,
// and the server serves on once there is room.
//
// ONDREVIA_CRASH_KILLS sets the number of kill points (default 200); ONDREVIA_CRASH_SEED the
// seed of the random moments and sizes (default: from the clock, printed).
#include "protocol/message.h"
#include "server/store/digest.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/small_file_system.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

namespace {

// The identifiers that hand in, each always with its own password.
constexpr int IDENTIFIERS = 6;
// Clients handing in at once.
constexpr int CLIENTS = 6;
// The most content of one file; sizes are drawn up to it.
constexpr size_t FILE_MAX = 96 * 1024;
// The longest the server runs before it is killed, in milliseconds.
constexpr int RUN_MAX_MS = 250;
// The files the server asks for.
const char* const FILES[] = {"a.bin", "b.bin"};

std::string identifier_of(int i) {
    return "crash" + std::to_string(i);
}
std::string password_of(const std::string& identifier) {
    return "clave" + identifier.substr(5);
}

// Returns the SHA-256 of content as sha256sum prints it.
std::string digest_of(const std::string& content) {
    Sha256 digest;
    digest.add(content.data(), content.size());
    return digest.finish();
}

// Returns a number from the environment variable name, or fallback.
unsigned long setting(const char* name, unsigned long fallback) {
    const char* text = getenv(name);
    return text != nullptr && *text != '\0' ? strtoul(text, nullptr, 10) : fallback;
}

// A submission that the server closed: the identifier and the digest of each file, in order.
struct HandIn {
    std::string identifier;
    std::vector<std::string> digests;
};

// Returns the digests that a version's SHA256SUMS lists, by file name.
std::map<std::string, std::string> listed_sums(const std::string& version) {
    std::map<std::string, std::string> sums;
    std::string text = read_file(version + "/SHA256SUMS");
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() > SHA256_HEX_SIZE + 2)
            sums[line.substr(SHA256_HEX_SIZE + 2)] = line.substr(0, SHA256_HEX_SIZE);
        start = end + 1;
    }
    return sums;
}

// What the checks have seen of the store: each version checked with sha256sum once, and then
// held to the SHA256SUMS that it had.
struct StoreChecker {
    std::string store;
    std::map<std::string, std::string> verified; // version folder -> its SHA256SUMS

    // Checks the store as a restarted server leaves it; reports every fault found with at.
    void check(const std::vector<HandIn>& closed, int port, const std::string& at) {
        EXPECT_EQ(hidden_leftovers(store), std::vector<std::string>{}) << at;
        std::set<std::pair<std::string, std::vector<std::string>>> versions;
        for (const std::string& identifier : folder_names(store)) {
            if (identifier[0] == '.')
                continue;
            const std::string folder = store + "/" + identifier;
            std::string latest;
            for (const std::string& name : folder_names(folder)) {
                if (name == "ultima")
                    continue;
                const std::string version = folder + "/" + name;
                std::string sums = read_file(version + "/SHA256SUMS");
                auto seen = verified.find(version);
                if (seen == verified.end()) {
                    EXPECT_TRUE(sums_verify(version)) << at << ": " << version;
                    verified[version] = sums;
                } else {
                    EXPECT_EQ(sums, seen->second) << at << ": " << version << " changed";
                }
                std::map<std::string, std::string> listed = listed_sums(version);
                std::vector<std::string> digests;
                for (const char* file : FILES)
                    digests.push_back(listed[file]);
                versions.insert({identifier, digests});
                latest = std::max(latest, name);
            }
            if (!latest.empty()) {
                EXPECT_EQ(link_target(folder + "/ultima"), latest) << at << ": " << folder;
            }
        }
        for (const auto& [version, sums] : verified)
            EXPECT_FALSE(read_file(version + "/SHA256SUMS").empty())
                << at << ": " << version << " vanished";
        for (const HandIn& hand_in : closed)
            EXPECT_TRUE(versions.count({hand_in.identifier, hand_in.digests}))
                << at << ": a submission of " << hand_in.identifier << " that the server closed";

        // Every hash file is one crypt(3) line, and its identifier signs in with its password.
        for (const std::string& identifier : hashed_identifiers(store)) {
            std::string hash = read_file(store + "/.claves/" + identifier);
            EXPECT_TRUE(hash.size() > 2 && hash[0] == '$' && hash.back() == '\n' &&
                        hash.find('\n') == hash.size() - 1)
                << at << ": " << identifier << ": " << hash;
            WireClient client(port);
            EXPECT_EQ(client.sign_in(identifier, password_of(identifier)), OP_PASSWORD)
                << at << ": " << identifier;
            EXPECT_EQ(client.next_command(), OP_SEND_FILE)
                << at << ": " << identifier << ": " << client.text;
        }
        for (const HandIn& hand_in : closed)
            EXPECT_FALSE(read_file(store + "/.claves/" + hand_in.identifier).empty()) << at;
    }
};

// Hands in once on client as identifier with new contents drawn from random, answering
// whatever the server asks until it closes or goes. Returns true, with the submission in
// hand_in, when the server closed it as received.
bool submit(WireClient& client, const std::string& identifier, std::mt19937* random,
            HandIn* hand_in) {
    hand_in->identifier = identifier;
    hand_in->digests.clear();
    for (;;) {
        switch (unsigned char command = client.next_command()) {
        case OP_IDENTIFIER:
            client.answer(OP_IDENTIFIER, identifier);
            break;
        case OP_SET_PASSWORD:
        case OP_PASSWORD:
            client.answer(command, password_of(identifier));
            break;
        case OP_SEND_FILE: {
            std::string content =
                sample_bytes(std::uniform_int_distribution<size_t>(0, FILE_MAX)(*random),
                             static_cast<unsigned>((*random)()));
            hand_in->digests.push_back(digest_of(content));
            client.upload(content);
            break;
        }
        case OP_READ_LINE:
            client.answer(OP_READ_LINE, "entrega");
            break;
        case OP_CLOSE:
            return true;
        case 0:
            return false;
        default: // the receipt's redirection
            break;
        }
    }
}

} // namespace

TEST(StorageFaultsTest, EveryRestartAfterAKillShowsWholeVersionsAndEveryClosedSubmission) {
    const unsigned long kills = setting("ONDREVIA_CRASH_KILLS", 200);
    const unsigned long seed = setting(
        "ONDREVIA_CRASH_SEED",
        static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::cout << "kill points: " << kills << ", seed: " << seed << std::endl;
    ScratchFolder scratch;
    StoreChecker checker{scratch / "entregas", {}};
    const std::vector<std::string> args = {"-d", checker.store, "-n", "32",     "-t",
                                           "60", "-i",          "20", FILES[0], FILES[1]};
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::vector<HandIn> closed;
    std::mutex closed_lock;
    size_t attempts = 0;

    for (unsigned long kill = 0; kill <= kills && !HasFailure(); ++kill) {
        ServerProcess server(args);
        ASSERT_NE(server.port(), 0) << server.report();
        checker.check(closed, server.port(), "restart " + std::to_string(kill));
        if (kill == kills)
            break;
        // Clients hand in one submission after another until the server is gone. They connect
        // only while holding alive, which the kill takes whole, so that no client ever finds
        // the port closed.
        std::atomic<bool> stop{false};
        std::shared_mutex alive;
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            unsigned client_seed = static_cast<unsigned>(random());
            clients.emplace_back([&, c, client_seed] {
                std::mt19937 own(client_seed);
                for (int n = 0; n < 1000; ++n) {
                    std::unique_ptr<WireClient> client;
                    {
                        std::shared_lock<std::shared_mutex> connecting(alive);
                        if (stop)
                            return;
                        client = std::make_unique<WireClient>(server.port());
                    }
                    HandIn hand_in;
                    std::string identifier = identifier_of((c + n) % IDENTIFIERS);
                    bool was_closed = submit(*client, identifier, &own, &hand_in);
                    std::lock_guard<std::mutex> lock(closed_lock);
                    ++attempts;
                    if (was_closed)
                        closed.push_back(hand_in);
                }
            });
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, RUN_MAX_MS)(random)));
        {
            std::unique_lock<std::shared_mutex> killing(alive);
            stop = true;
            server.kill_hard();
        }
        for (std::thread& client : clients)
            client.join();
    }
    std::cout << "submissions tried: " << attempts << ", closed by the server: " << closed.size()
              << ", versions checked: " << checker.verified.size() << std::endl;
    EXPECT_GT(closed.size(), 0u) << "some submissions got through between the kills";
}

TEST(StorageFaultsTest, AFileSystemFullAtRandomPointsKeepsWholeVersionsAndServesOnWithRoom) {
    SmallFileSystem small("1m");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.error();
    const unsigned long seed = setting(
        "ONDREVIA_CRASH_SEED",
        static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::cout << "seed: " << seed << std::endl;
    StoreChecker checker{small.path() + "/entregas", {}};
    ServerProcess server(
        {"-d", checker.store, "-n", "8", "-t", "60", "-i", "20", "-s", "0", FILES[0], FILES[1]});
    ASSERT_NE(server.port(), 0) << server.report();
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::vector<HandIn> closed;
    int refused = 0;

    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
        // Now and then the staff make room: every version but the latest goes, and so do the
        // submissions in it from what is expected.
        if (round % 10 == 9) {
            for (const std::string& identifier : folder_names(checker.store)) {
                if (identifier[0] == '.')
                    continue;
                std::vector<std::string> versions = folder_names(checker.store + "/" + identifier);
                versions.erase(std::remove(versions.begin(), versions.end(), "ultima"),
                               versions.end());
                for (size_t v = 0; v + 1 < versions.size(); ++v) {
                    std::string version = checker.store + "/" + identifier + "/" + versions[v];
                    std::filesystem::remove_all(version);
                    checker.verified.erase(version);
                }
            }
            std::map<std::string, HandIn> latest;
            for (const HandIn& kept : closed)
                latest[kept.identifier] = kept;
            closed.clear();
            for (const auto& [identifier, kept] : latest)
                closed.push_back(kept);
        }
        HandIn hand_in;
        WireClient client(server.port());
        if (submit(client, identifier_of(round % IDENTIFIERS), &random, &hand_in)) {
            closed.push_back(hand_in);
        } else {
            ++refused;
            EXPECT_NE(client.text.find("\a\a"), std::string::npos)
                << "round " << round << ": the student is told: " << client.text;
        }
        checker.check(closed, server.port(), "round " + std::to_string(round));
    }
    // With room again, a submission goes through.
    for (const std::string& identifier : folder_names(checker.store))
        if (identifier[0] != '.')
            std::filesystem::remove_all(checker.store + "/" + identifier);
    checker.verified.clear();
    HandIn last;
    WireClient client(server.port());
    EXPECT_TRUE(submit(client, identifier_of(0), &random, &last)) << client.text;
    std::cout << "closed: " << closed.size() << ", refused: " << refused << std::endl;
    EXPECT_GT(refused, 0) << "the file system filled at some point";
}
