// The commands that ask the user to type: the password dialogues in-process with scripted
// entries, and the identifier and free line with the real binary and a scripted server.
#include "commands/prompts.h"
#include "support/child_signals.h"
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Handler = int (*)(int connection, const MessageHeader& header);

const char* const NEW_PASSWORD_PROMPT = "Se va a establecer password.\nPassword: ";
const char* const REPEAT_PROMPT = "Repita el password tecleado anteriormente: ";
const char* const PASSWORD_PROMPT = "Password: ";
const char* const EMPTY_NOTICE = "No se admite un password nulo\n";
const char* const MISMATCH_NOTICE = "Passwords no coinciden\n";
const char* const CLOSING_NOTICE = "Se cierra la conexion\n";
const char* const IDENTIFIER_PROMPT = "Introduzca su identificador (Num. matricula): ";
const char* const INVALID_IDENTIFIER = "Identificador no valido\n";

// The password reader's script: the entries it hands out in order (an empty text once they run
// out, as at the end of input), each in storage of its own that stays for the checks after.
struct ReaderScript {
    std::vector<std::string> entries;
    size_t next = 0;
    std::vector<std::string> prompts;
    std::deque<std::vector<char>> handed_out;
    std::vector<size_t> text_lengths;
};

ReaderScript* script = nullptr;

char* scripted_entry(const char* prompt) {
    script->prompts.push_back(prompt);
    std::string entry =
        script->next < script->entries.size() ? script->entries[script->next++] : "";
    std::vector<char>& storage = script->handed_out.emplace_back(entry.begin(), entry.end());
    storage.push_back('\0');
    script->text_lengths.push_back(strlen(storage.data()));
    return storage.data();
}

// What one handler call did: its status, what it printed and each write on the connection.
struct HandlerRun {
    int status = 0;
    std::string out;
    std::vector<std::string> writes;
    std::vector<std::string> prompts;
};

// Returns everything written to file from its start.
std::string contents(FILE* file) {
    std::string text;
    rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    return text;
}

// Returns the messages that arrive on a packet socket, one per write, until the other end closes.
std::vector<std::string> packets(int socket) {
    std::vector<std::string> seen;
    std::vector<char> buffer(1 << 16);
    ssize_t got;
    while ((got = recv(socket, buffer.data(), buffer.size(), 0)) > 0)
        seen.emplace_back(buffer.data(), static_cast<size_t>(got));
    return seen;
}

// Runs handler with the password reader scripted by entries, standard output on a temporary file
// and the connection one end of a packet socket pair, so that every write arrives as one packet.
// With peer_gone the other end is closed first and every send fails. Checks that the handler
// wiped every entry the reader handed out.
HandlerRun run_password_handler(Handler handler, const std::vector<std::string>& entries,
                                bool peer_gone = false) {
    ReaderScript scripted{.entries = entries};
    script = &scripted;
    PasswordReader previous = set_password_reader(scripted_entry);
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    if (peer_gone) {
        // With the signal's default action, a send that raised it would end the test process.
        signal(SIGPIPE, SIG_DFL);
        close(ends[1]);
    }

    fflush(stdout);
    FILE* out = tmpfile();
    int saved_stdout = dup(1);
    dup2(fileno(out), 1);
    HandlerRun run;
    run.status = handler(ends[0], MessageHeader{});
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    run.out = contents(out);
    fclose(out);

    close(ends[0]);
    if (!peer_gone) {
        run.writes = packets(ends[1]);
        close(ends[1]);
    }
    set_password_reader(previous);
    run.prompts = scripted.prompts;
    for (size_t i = 0; i < scripted.handed_out.size(); ++i) {
        const std::vector<char>& storage = scripted.handed_out[i];
        size_t length = scripted.text_lengths[i];
        EXPECT_TRUE(std::all_of(storage.begin(), storage.begin() + static_cast<long>(length),
                                [](char c) { return c == '\0'; }))
            << "entry " << i + 1 << " was not wiped";
    }
    script = nullptr;
    return run;
}

// Returns the prompts of attempts password dialogues in a row, each of the given prompts.
std::vector<std::string> repeated(std::vector<std::string> prompts, size_t attempts) {
    std::vector<std::string> all;
    for (size_t i = 0; i < attempts; ++i)
        all.insert(all.end(), prompts.begin(), prompts.end());
    return all;
}

// One password dialogue: the entries typed, how many attempts it takes, the notices printed and
// the answer sent (empty when the dialogue fails, with status -1).
struct DialogueCase {
    const char* name;
    std::vector<std::string> entries;
    size_t attempts;
    std::string notices;
    std::string sent;
};

// Runs each case through handler; every attempt shows the given prompts.
void check_dialogues(Handler handler, const std::vector<std::string>& prompts,
                     const std::vector<DialogueCase>& cases) {
    for (const DialogueCase& test : cases) {
        SCOPED_TRACE(test.name);
        HandlerRun run = run_password_handler(handler, test.entries);
        bool fails = test.sent.empty();
        EXPECT_EQ(run.status, fails ? -1 : static_cast<int>(test.sent.size()) - HEADER_SIZE);
        EXPECT_EQ(run.out, test.notices);
        EXPECT_EQ(run.writes, fails ? std::vector<std::string>{} : std::vector{test.sent});
        EXPECT_EQ(run.prompts, repeated(prompts, test.attempts));
    }
}

const std::string EMPTY_TWICE = std::string(EMPTY_NOTICE) + EMPTY_NOTICE;
const std::string EMPTY_THRICE = EMPTY_TWICE + EMPTY_NOTICE;

TEST(PromptsTest, SetPasswordTable) {
    const std::string p5000(5000, 'p');
    const char* mismatch = MISMATCH_NOTICE;
    auto sent = [](const std::string& text) { return message(OP_SET_PASSWORD, text); };
    check_dialogues(
        handle_set_password, {NEW_PASSWORD_PROMPT, REPEAT_PROMPT},
        {
            {"empty first entry", {"", "abc", "pw", "pw"}, 2, EMPTY_NOTICE, sent("pw")},
            {"empty second entry", {"abc", "", "abc", "abc"}, 2, mismatch, sent("abc")},
            {"one byte differs",
             {"abcdef", "abcdeg", "abcdef", "abcdef"},
             2,
             mismatch,
             sent("abcdef")},
            {"12 identical bytes sent as 8",
             {"abcdefghijkl", "abcdefghijkl"},
             1,
             "",
             sent("abcdefgh")},
            {"exactly 8 bytes sent whole", {"12345678", "12345678"}, 1, "", sent("12345678")},
            {"equal in the first 8, different after",
             {"abcdefghXY", "abcdefghXZ", "ok", "ok"},
             2,
             mismatch,
             sent("ok")},
            {"second entry longer", {"abcdefgh", "abcdefgh1", "ab", "ab"}, 2, mismatch, sent("ab")},
            {"long entries compared whole",
             {p5000, p5000.substr(1) + "q", p5000, p5000},
             2,
             mismatch,
             sent("pppppppp")},
            {"a NUL ends the entry",
             {std::string("ab\0cd", 5), std::string("ab\0xy", 5)},
             1,
             "",
             sent("ab")},
            {"three failures close the dialogue",
             {"", "x", "a", "b", "abcdefgh1", "abcdefgh2"},
             3,
             EMPTY_NOTICE + std::string(mismatch) + mismatch + CLOSING_NOTICE,
             ""},
            {"ended input reads as empty entries", {}, 3, EMPTY_THRICE + CLOSING_NOTICE, ""},
        });
}

TEST(PromptsTest, PasswordTable) {
    auto sent = [](const std::string& text) { return message(OP_PASSWORD, text); };
    check_dialogues(
        handle_password, {PASSWORD_PROMPT},
        {
            {"secret", {"secret"}, 1, "", sent("secret")},
            {"9 bytes sent as 8", {"123456789"}, 1, "", sent("12345678")},
            {"empty then non-empty", {"", "x"}, 2, EMPTY_NOTICE, sent("x")},
            {"accepted at the third attempt", {"", "", "last"}, 3, EMPTY_TWICE, sent("last")},
            {"three empties", {"", "", "", "unused"}, 3, EMPTY_THRICE, ""},
            {"ended input", {}, 3, EMPTY_THRICE, ""},
        });
}

TEST(PromptsTest, EachPasswordCommandHasThreeAttemptsOfItsOwn) {
    for (const char* password : {"first", "second"}) {
        SCOPED_TRACE(password);
        HandlerRun run = run_password_handler(handle_password, {"", "", password});
        EXPECT_EQ(run.status, static_cast<int>(strlen(password)));
        EXPECT_EQ(run.writes, std::vector<std::string>{message(OP_PASSWORD, password)});
    }
}

TEST(PromptsTest, FailedSendOfAPasswordPrintsNothingAndFails) {
    for (Handler handler : {handle_set_password, handle_password}) {
        HandlerRun run = run_password_handler(handler, {"secret", "secret"}, true);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, "");
    }
}

// What a handler that reads standard input did, run in a child process of its own.
struct ChildRun {
    int status = 0;
    std::string out, err;
    std::vector<std::string> writes;
};

// Runs handler in a child whose standard input holds input, its connection one end of a packet
// socket pair (every write arrives as one packet); with peer_gone the other end is closed first,
// so that every send fails. The status (a small one) travels back as the child's exit code.
ChildRun run_with_stdin(Handler handler, const std::string& input, bool peer_gone) {
    int ends[2], feed[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    EXPECT_EQ(pipe(feed), 0);
    EXPECT_EQ(write(feed[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(feed[1]);
    if (peer_gone)
        close(ends[1]);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // A send to the gone peer must fail, not end the child by the broken-pipe signal.
        restore_default_signals();
        dup2(feed[0], 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int status = handler(ends[0], MessageHeader{});
        fflush(stdout);
        _exit(static_cast<unsigned char>(status));
    }
    close(feed[0]);
    close(ends[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    ChildRun run;
    run.status = WIFEXITED(raw) ? static_cast<signed char>(WEXITSTATUS(raw)) : 99;
    run.out = contents(out);
    run.err = contents(err);
    fclose(out);
    fclose(err);
    if (!peer_gone) {
        run.writes = packets(ends[1]);
        close(ends[1]);
    }
    return run;
}

TEST(PromptsTest, LinesLeaveAsOneWriteEach) {
    const struct {
        Handler handler;
        std::string input, answer;
        int status;
    } cases[] = {
        {handle_identifier, "\nid 7\n", message(OP_IDENTIFIER, "id 7"), 0},
        {handle_read_line, std::string("a\0b\n", 4), message(OP_READ_LINE, std::string("a\0b", 3)),
         3},
        {handle_read_line, "\n", header_bytes(OP_READ_LINE, 0), 0},
        {handle_read_line, "typed", header_bytes(OP_READ_LINE, -1), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.input);
        ChildRun run = run_with_stdin(test.handler, test.input, false);
        EXPECT_EQ(run.status, test.status);
        EXPECT_EQ(run.writes, std::vector<std::string>{test.answer});
    }
}

TEST(PromptsTest, IdentifierThatCannotBeSentReportsBothFailuresAndSucceeds) {
    ChildRun run = run_with_stdin(handle_identifier, "12345\n", true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, IDENTIFIER_PROMPT);
    EXPECT_EQ(run.err, "Error al mandar el control de identificador: Broken pipe\n"
                       "Error al mandar el identificador: Broken pipe\n");
}

TEST(PromptsTest, FreeLineThatCannotBeSentFailsSilently) {
    for (const char* input : {"line\n", ""}) {
        SCOPED_TRACE(input);
        ChildRun run = run_with_stdin(handle_read_line, input, true);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

// One command of the real client against the scripted server: standard input from a pipe, the
// command sent with a given length, then a close; what came back on the wire and the screen.
struct SessionCase {
    const char* name;
    std::string input;
    int32_t length;
    int commands;
    std::string out;
    std::string wire;
    int status;
};

void run_session_case(unsigned char opcode, const SessionCase& test) {
    SCOPED_TRACE(test.name);
    ScriptedServer server;
    ClientProcess client(server_args(server), {.stdin_data = test.input});
    ASSERT_TRUE(server.accept());
    std::string script;
    for (int i = 0; i < test.commands; ++i)
        script += header_bytes(opcode, test.length);
    server.send(script + header_bytes(OP_CLOSE, 0));
    std::string wire = server.receive_until_closed();
    ClientResult result = client.wait();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(wire, test.wire);
}

const std::string CLOSING = "Cerrando la conexion\n";
const std::string END_OF_INPUT_ANSWER("\x05\xff\xff\xff\xff", 5);

std::string prompts_then(int invalid, const std::string& last) {
    std::string text;
    for (int i = 0; i < invalid; ++i)
        text += std::string(IDENTIFIER_PROMPT) + INVALID_IDENTIFIER;
    return text + last;
}

TEST(IdentifierTest, SessionTable) {
    const SessionCase cases[] = {
        {"a good line", "s1234567\n", 0, 1, prompts_then(0, IDENTIFIER_PROMPT + CLOSING),
         message(OP_IDENTIFIER, "s1234567"), 0},
        {"empty lines repeated", "\n\n\n\nabc\n", 0, 1,
         prompts_then(4, IDENTIFIER_PROMPT + CLOSING), message(OP_IDENTIFIER, "abc"), 0},
        {"a line of blanks sent as typed", " \t  \n", 0, 1,
         prompts_then(0, IDENTIFIER_PROMPT + CLOSING), message(OP_IDENTIFIER, " \t  "), 0},
        {"a length of 5 reads nothing after the header", "id\n", 5, 1,
         prompts_then(0, IDENTIFIER_PROMPT + CLOSING), message(OP_IDENTIFIER, "id"), 0},
        {"a negative length changes nothing", "id\n", -1, 1,
         prompts_then(0, IDENTIFIER_PROMPT + CLOSING), message(OP_IDENTIFIER, "id"), 0},
        {"end of input at once", "", 0, 1, prompts_then(1, ""), "", 1},
        {"end of input after empty lines", "\n\n", 0, 1, prompts_then(3, ""), "", 1},
        {"end of input after typed characters", "12ab", 0, 1, prompts_then(1, ""), "", 1},
    };
    for (const SessionCase& test : cases)
        run_session_case(OP_IDENTIFIER, test);
}

TEST(IdentifierTest, PromptIsShownBeforeTheLineIsTyped) {
    ScriptedServer server;
    ClientProcess client(server_args(server), {.keep_stdin_open = true});
    ASSERT_TRUE(server.accept());
    server.send(header_bytes(OP_IDENTIFIER, 0));
    ASSERT_TRUE(client.wait_stdout(IDENTIFIER_PROMPT));
    client.write_stdin("\n");
    ASSERT_TRUE(client.wait_stdout(prompts_then(1, IDENTIFIER_PROMPT)));
    client.write_stdin("u-42\n");
    EXPECT_EQ(server.receive(HEADER_SIZE + 4), message(OP_IDENTIFIER, "u-42"));
    server.send(header_bytes(OP_CLOSE, 0));
    EXPECT_EQ(client.wait().status, 0);
}

TEST(ReadLineTest, SessionTable) {
    const SessionCase cases[] = {
        {"a line as typed", "  free text \r\n", 0, 1, CLOSING,
         message(OP_READ_LINE, "  free text \r"), 0},
        {"an empty line", "\n", 0, 1, CLOSING, header_bytes(OP_READ_LINE, 0), 0},
        {"a NUL inside", std::string("a\0b\n", 4), 0, 1, CLOSING,
         message(OP_READ_LINE, std::string("a\0b", 3)), 0},
        {"two lines for two commands", "x\nyz\n", 0, 2, CLOSING,
         message(OP_READ_LINE, "x") + message(OP_READ_LINE, "yz"), 0},
        {"a length of 5 reads nothing after the header", "q\n", 5, 1, CLOSING,
         message(OP_READ_LINE, "q"), 0},
        {"end of input, nothing typed", "", 0, 1, CLOSING, END_OF_INPUT_ANSWER, 0},
        {"end of input after typed characters", "abc", 0, 1, CLOSING, END_OF_INPUT_ANSWER, 0},
        {"end of input, the session goes on", "last\n", 7, 3, CLOSING,
         message(OP_READ_LINE, "last") + END_OF_INPUT_ANSWER + END_OF_INPUT_ANSWER, 0},
    };
    for (const SessionCase& test : cases)
        run_session_case(OP_READ_LINE, test);
}

TEST(PasswordSessionTest, TableWithoutATerminal) {
    // Without a controlling terminal the entries come from standard input.
    const SessionCase set_password[] = {
        {"accepted at the second attempt", "\nx\nnew-pass\nnew-pass\n", 0, 1,
         EMPTY_NOTICE + CLOSING, message(OP_SET_PASSWORD, "new-pass"), 0},
        {"three failures end the session", "\n\na\nb\nabc\nabd\n", 3, 1,
         std::string(EMPTY_NOTICE) + MISMATCH_NOTICE + MISMATCH_NOTICE + CLOSING_NOTICE, "", 1},
    };
    for (const SessionCase& test : set_password)
        run_session_case(OP_SET_PASSWORD, test);
    const SessionCase password[] = {
        {"two commands, each with three attempts", "\n\nfirst\n\n\nsecond\n", 0, 2,
         std::string(EMPTY_NOTICE) + EMPTY_NOTICE + EMPTY_NOTICE + EMPTY_NOTICE + CLOSING,
         message(OP_PASSWORD, "first") + message(OP_PASSWORD, "second"), 0},
        {"ended input fails after three attempts", "", 5, 1,
         std::string(EMPTY_NOTICE) + EMPTY_NOTICE + EMPTY_NOTICE, "", 1},
    };
    for (const SessionCase& test : password)
        run_session_case(OP_PASSWORD, test);
}

} // namespace
