// The password reader, with the real client under a real pseudo-terminal: the keys that end or
// stop a process work at every password prompt, the terminal is always put back, and no copy of
// a typed password is left in the client's memory once it has been sent.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Bounds for a machine under heavy load; every wait ends as soon as its event comes.
constexpr int CLIENT_TIME_LIMIT_MS = 60000;
constexpr auto STOP_TIME_LIMIT = std::chrono::seconds(60);

const std::string NEW_PASSWORD_PROMPT = "Password: "; // the last line of the new password's
const std::string REPEAT_PROMPT = "Repita el password tecleado anteriormente: ";
const std::string PASSWORD_PROMPT = "Password: ";
const std::string FIRST_ENTRY = "alpha-one-2";

// A password prompt of the client, and the entries typed at the prompts before it.
struct PromptPlace {
    const char* name;
    unsigned char opcode;
    std::vector<std::pair<std::string, std::string>> before; // prompt, then what is typed there
    std::string prompt;
};

const PromptPlace PLACES[] = {
    {"new password", OP_SET_PASSWORD, {}, NEW_PASSWORD_PROMPT},
    {"repeated new password",
     OP_SET_PASSWORD,
     {{NEW_PASSWORD_PROMPT, FIRST_ENTRY + "\n"}},
     REPEAT_PROMPT},
    {"password", OP_PASSWORD, {}, PASSWORD_PROMPT},
};

// Sends the place's command and types its earlier entries; returns once the prompt waits, and
// checks that echo is off while it does.
void reach_prompt(ScriptedServer& server, ClientProcess& client, const PromptPlace& place) {
    ASSERT_TRUE(server.accept());
    server.send(header_bytes(place.opcode, 0));
    for (const auto& [prompt, entry] : place.before) {
        ASSERT_TRUE(client.wait_terminal(prompt, CLIENT_TIME_LIMIT_MS)) << prompt;
        client.type(entry);
    }
    ASSERT_TRUE(client.wait_terminal(place.prompt, CLIENT_TIME_LIMIT_MS)) << place.prompt;
    EXPECT_FALSE(client.terminal_echoes());
}

// Returns the state letter of process pid (R, S, T...), or '?' when it cannot be read.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Waits until process pid has stopped. Returns false when the time ran out.
bool wait_until_stopped(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + STOP_TIME_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_state(pid) == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A way to end the client while a prompt waits: a key typed at the terminal, or a signal sent
// by another process.
struct Ending {
    const char* name;
    std::string key; // empty: the signal comes from outside
    int signal;
};

TEST(PasswordReaderTest, KeysAndSignalsEndTheClientAtEveryPromptWithTheTerminalPutBack) {
    const Ending endings[] = {
        {"Ctrl-C", "\x03", SIGINT},
        {"Ctrl-\\", "\x1c", SIGQUIT},
        {"SIGTERM", "", SIGTERM},
        {"SIGHUP", "", SIGHUP},
    };
    for (const PromptPlace& place : PLACES) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE(std::string(place.name) + ", " + ending.name);
            ScriptedServer server;
            ClientProcess client(server_args(server), {.use_terminal = true});
            reach_prompt(server, client, place);
            // Part of an entry, then the ending: nothing of it may reach the server.
            client.type("half-typed");
            if (ending.key.empty())
                kill(client.pid(), ending.signal);
            else
                client.type(ending.key);
            std::string answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
            ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.signal, ending.signal);
            EXPECT_TRUE(result.terminal_echoes);
            EXPECT_EQ(answers, "");
            // A key comes after the characters typed before it, so they were taken with echo
            // off; a signal from outside may overtake them, and they meet the terminal put back.
            if (!ending.key.empty()) {
                EXPECT_EQ(result.terminal.find("half"), std::string::npos) << result.terminal;
            }
        }
    }
}

// How Ctrl-Z meets the client: as a shell's job it stops until continued; beneath a parent
// outside its session the system drops the stop, and the prompt comes back at once.
struct StopCase {
    const char* name;
    bool as_job;
};

TEST(PasswordReaderTest, CtrlZStopsWithTheTerminalPutBackAndThePromptComesAgain) {
    const StopCase cases[] = {{"a shell's job", true}, {"no job control", false}};
    for (const StopCase& stop : cases) {
        for (const PromptPlace& place : PLACES) {
            SCOPED_TRACE(std::string(stop.name) + ", " + place.name);
            ScriptedServer server;
            ClientProcess client(server_args(server),
                                 {.use_terminal = true, .as_job = stop.as_job});
            reach_prompt(server, client, place);
            client.type("half-typed\x1a");
            if (stop.as_job) {
                ASSERT_TRUE(wait_until_stopped(client.pid()));
                EXPECT_TRUE(client.terminal_echoes());
                kill(client.pid(), SIGCONT);
            }
            ASSERT_TRUE(client.wait_terminal(place.prompt, CLIENT_TIME_LIMIT_MS));
            EXPECT_FALSE(client.terminal_echoes());
            if (place.opcode == OP_SET_PASSWORD && place.before.empty()) {
                client.type(FIRST_ENTRY + "\n");
                ASSERT_TRUE(client.wait_terminal(REPEAT_PROMPT, CLIENT_TIME_LIMIT_MS));
            }
            std::string entry = place.opcode == OP_PASSWORD ? "hunter2" : FIRST_ENTRY;
            client.type(entry + "\n");
            std::string sent = entry.substr(0, PASSWORD_MAX);
            EXPECT_EQ(server.receive(HEADER_SIZE + sent.size(), CLIENT_TIME_LIMIT_MS),
                      message(place.opcode, sent));
            EXPECT_TRUE(client.terminal_echoes());
            server.send(header_bytes(OP_CLOSE, 0));
            ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
            EXPECT_EQ(result.status, 0);
            // No notice: the half-typed entry did not become part of the one that followed.
            EXPECT_EQ(result.out, "Cerrando la conexion\n");
            EXPECT_TRUE(result.terminal_echoes);
        }
    }
}

TEST(PasswordReaderTest, WithoutATerminalEntriesShareStandardInputAndNoticesKeepTheirPlace) {
    // Standard error goes where standard output goes, so the file shows the order of the calls.
    const std::vector<std::string> shared_output = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    const std::string new_password = "Se va a establecer password.\nPassword: " + REPEAT_PROMPT;
    ScriptedServer server;
    ClientProcess client(
        server_args(server),
        {.stdin_data = "20417\nalpha\nbeta\nok-pass\nok-pass\n", .wrapper = shared_output});
    ASSERT_TRUE(server.accept());
    server.send(header_bytes(OP_IDENTIFIER, 0) + header_bytes(OP_SET_PASSWORD, 0) +
                header_bytes(OP_CLOSE, 0));
    std::string wire = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
    EXPECT_EQ(result.status, 0);
    // The identifier and the password entries came in turn from the one standard input.
    EXPECT_EQ(wire, message(OP_IDENTIFIER, "20417") + message(OP_SET_PASSWORD, "ok-pass"));
    EXPECT_EQ(result.out, "Introduzca su identificador (Num. matricula): " + new_password +
                              "Passwords no coinciden\n" + new_password + "Cerrando la conexion\n");
}

// The readable mappings of process pid, as start and end addresses.
std::vector<std::pair<unsigned long, unsigned long>> readable_ranges(pid_t pid) {
    std::vector<std::pair<unsigned long, unsigned long>> ranges;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string span, permissions;
        fields >> span >> permissions;
        size_t dash = span.find('-');
        if (permissions.empty() || permissions[0] != 'r' || dash == std::string::npos)
            continue;
        ranges.emplace_back(std::stoul(span.substr(0, dash), nullptr, 16),
                            std::stoul(span.substr(dash + 1), nullptr, 16));
    }
    return ranges;
}

// Returns every byte of process pid's memory that can be read. Mappings of 1 GiB and more are
// left out: the client's own data is far smaller, and only a sanitizer's reserved shadow
// reaches such sizes.
std::string process_memory(pid_t pid) {
    constexpr unsigned long LARGEST_RANGE = 1UL << 30;
    int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return "";
    std::string bytes;
    std::vector<char> chunk(1 << 20);
    for (auto [start, end] : readable_ranges(pid)) {
        if (end - start >= LARGEST_RANGE)
            continue;
        for (unsigned long at = start; at < end;) {
            size_t size = std::min<unsigned long>(chunk.size(), end - at);
            ssize_t got = pread(memory, chunk.data(), size, static_cast<off_t>(at));
            if (got <= 0)
                break;
            bytes.append(chunk.data(), static_cast<size_t>(got));
            at += static_cast<unsigned long>(got);
        }
        // Ranges are joined by a byte that no text below holds, so no match spans two of them.
        bytes.push_back('\0');
    }
    close(memory);
    return bytes;
}

TEST(PasswordReaderTest, NoCopyOfATypedPasswordStaysInMemoryOnceItIsSent) {
    // Long enough that no piece of it can hide in the bookkeeping of a freed block.
    const std::string typed = "Kq3vZ8wLmT5xRj2NpB7yHc4FgD6sVe9A";
    const std::string identifier = "control-20417";
    ScriptedServer server;
    ClientProcess client(server_args(server),
                         {.stdin_data = identifier + "\n", .use_terminal = true});
    ASSERT_TRUE(server.accept());
    server.send(header_bytes(OP_IDENTIFIER, 0) + header_bytes(OP_SET_PASSWORD, 0));
    ASSERT_TRUE(client.wait_terminal(NEW_PASSWORD_PROMPT, CLIENT_TIME_LIMIT_MS));
    client.type(typed + "\n");
    ASSERT_TRUE(client.wait_terminal(REPEAT_PROMPT, CLIENT_TIME_LIMIT_MS));
    client.type(typed + "\n");
    std::string sent = typed.substr(0, PASSWORD_MAX);
    std::string identifier_answer = message(OP_IDENTIFIER, identifier);
    ASSERT_EQ(
        server.receive(identifier_answer.size() + HEADER_SIZE + PASSWORD_MAX, CLIENT_TIME_LIMIT_MS),
        identifier_answer + message(OP_SET_PASSWORD, sent));
    server.send(header_bytes(OP_PASSWORD, 0));
    ASSERT_TRUE(client.wait_terminal(PASSWORD_PROMPT, CLIENT_TIME_LIMIT_MS));
    client.type(typed + "\n");
    ASSERT_EQ(server.receive(HEADER_SIZE + PASSWORD_MAX, CLIENT_TIME_LIMIT_MS),
              message(OP_PASSWORD, sent));
    // Once the text of the next command is out, the password's handler has long returned and
    // the client waits for the command after it.
    server.send(message(OP_DATA, "listo\n"));
    ASSERT_TRUE(client.wait_stdout("listo\n", CLIENT_TIME_LIMIT_MS));

    std::string memory = process_memory(client.pid());
    // The scan sees the program's texts and its heap: a prompt, and the identifier that
    // standard input's buffer keeps.
    ASSERT_NE(memory.find(REPEAT_PROMPT), std::string::npos);
    ASSERT_NE(memory.find(identifier), std::string::npos);
    constexpr size_t PIECE = 8;
    for (size_t at = 0; at + PIECE <= typed.size(); ++at) {
        std::string piece = typed.substr(at, PIECE);
        EXPECT_EQ(memory.find(piece), std::string::npos) << "a copy of \"" << piece << "\"";
    }

    server.send(header_bytes(OP_CLOSE, 0));
    EXPECT_EQ(client.wait(CLIENT_TIME_LIMIT_MS).status, 0);
}

} // namespace
