// Standard input, and the terminal, ending at each prompt: every command that reads from the user
// ends or goes on as decided for it, and nothing loops or hangs.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Far longer than a session needs, so reaching it means that the client hangs.
constexpr int CLIENT_TIME_LIMIT_MS = 30000;

const std::string IDENTIFIER_PROMPT = "Introduzca su identificador (Num. matricula): ";
const std::string REDIRECT_PROMPTS = "La salida sera redirigida a un fichero.\n"
                                     "Nombre del fichero (ENTER para salida por pantalla) ?? ";
const std::string EMPTY_PASSWORD = "No se admite un password nulo\n";
const std::string CLOSING = "Cerrando la conexion\n";

// Both directions are compared in full: what the user sees on standard output and every byte that
// the server gets back.
struct EndOfInputCase {
    const char* name;
    std::string commands; // everything the server sends
    std::string console;  // standard input, which then ends (no newline at its end)
    std::string out;      // standard output
    int status;
    std::string answers; // everything the client sends
};

// Each command list goes on after the prompt under test. Where status 1 is expected, the closing
// notice is absent from the output, which shows that the client stopped before it handled the
// close command.
std::vector<EndOfInputCase> end_of_input_cases() {
    // The answer to a line that never came: a header with -1 in place of a length, and no text
    // behind it.
    const std::string end_of_line = header_bytes(OP_READ_LINE, -1);
    // An empty identifier is asked for again, but the end of input is not: two newlines give three
    // prompts and three notices, the last one final. A new password has three attempts: with
    // "clave" as the only line, the first fails because the repeat is empty, and the other two
    // find nothing, which gives one mismatch and two empty notices.
    return {
        {"IdentifierEndsTheSession", message(OP_IDENTIFIER) + message(OP_CLOSE), "",
         IDENTIFIER_PROMPT + "Identificador no valido\n", 1, ""},
        {"IdentifierWithAnUnfinishedLineEndsTheSession", message(OP_IDENTIFIER) + message(OP_CLOSE),
         "20417", IDENTIFIER_PROMPT + "Identificador no valido\n", 1, ""},
        {"IdentifierAfterEmptyLinesEndsTheSession", message(OP_IDENTIFIER) + message(OP_CLOSE),
         "\n\n",
         IDENTIFIER_PROMPT + "Identificador no valido\n" + IDENTIFIER_PROMPT +
             "Identificador no valido\n" + IDENTIFIER_PROMPT + "Identificador no valido\n",
         1, ""},
        {"ReadLineAnswersMinusOneAndGoesOn",
         message(OP_READ_LINE) + message(OP_DATA, "sigue\n") + message(OP_CLOSE), "",
         "sigue\n" + CLOSING, 0, end_of_line},
        {"ReadLineWithAnUnfinishedLineAnswersMinusOne",
         message(OP_READ_LINE) + message(OP_READ_LINE) + message(OP_CLOSE), "a medias", CLOSING, 0,
         end_of_line + end_of_line},
        {"RedirectNameKeepsTheScreen",
         message(OP_REDIRECT_OUTPUT) + message(OP_DATA, "en pantalla\n") +
             message(OP_RESTORE_OUTPUT) + message(OP_CLOSE),
         "", REDIRECT_PROMPTS + "en pantalla\n" + CLOSING, 0, ""},
        {"RedirectNameUnfinishedKeepsTheScreen",
         message(OP_REDIRECT_OUTPUT) + message(OP_DATA, "en pantalla\n") + message(OP_CLOSE),
         "recibo.txt", REDIRECT_PROMPTS + "en pantalla\n" + CLOSING, 0, ""},
        // Without a terminal the password entries come from standard input.
        {"PasswordFailsAfterThreeEmptyEntries", message(OP_PASSWORD) + message(OP_CLOSE), "",
         EMPTY_PASSWORD + EMPTY_PASSWORD + EMPTY_PASSWORD, 1, ""},
        {"NewPasswordFailsAfterThreeAttempts", message(OP_SET_PASSWORD) + message(OP_CLOSE), "",
         EMPTY_PASSWORD + EMPTY_PASSWORD + EMPTY_PASSWORD + "Se cierra la conexion\n", 1, ""},
        {"NewPasswordEndingAfterTheFirstEntryFails", message(OP_SET_PASSWORD) + message(OP_CLOSE),
         "clave\n",
         "Passwords no coinciden\n" + EMPTY_PASSWORD + EMPTY_PASSWORD + "Se cierra la conexion\n",
         1, ""},
    };
}

// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const EndOfInputCase& c, std::ostream* out) {
    *out << c.name;
}

class EndOfInputTest : public ::testing::TestWithParam<EndOfInputCase> {};

TEST_P(EndOfInputTest, EndsOrGoesOnAsDecidedWithoutHanging) {
    const EndOfInputCase& c = GetParam();
    // The client runs in this folder, so a redirect that wrongly took the unfinished name
    // "recibo.txt" would leave a file here.
    ScratchFolder folder;
    ScriptedServer server;
    ClientProcess client(server_args(server),
                         {.stdin_data = c.console, .working_directory = folder.path()});
    ASSERT_TRUE(server.accept());
    // All commands go out at once. The client takes them one at a time, so any that follow a
    // failure stay unhandled.
    server.send(c.commands);
    // Returns once the client has closed its side, so the answers are complete before the exit
    // status is collected.
    std::string answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    // An exact match: a client that sent even a header for a failed entry would not pass.
    EXPECT_EQ(answers, c.answers);
    EXPECT_TRUE(folder_names(folder.path()).empty()) << "no file may be created";
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(AtEachPrompt, EndOfInputTest, ::testing::ValuesIn(end_of_input_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the passwords are typed at a terminal, while standard output is still captured on its own.
// The prompts show up only on the terminal, which is why out lists the notices alone.
struct TerminalEndCase {
    const char* name;
    unsigned char opcode;
    std::vector<std::string> prompts; // each prompt, answered with the end-of-input key
    std::string out;
};

void PrintTo(const TerminalEndCase& c, std::ostream* out) {
    *out << c.name;
}

class TerminalEndTest : public ::testing::TestWithParam<TerminalEndCase> {};

// The end-of-input key typed at each password prompt of the real terminal counts as an empty
// entry: three of them end the dialogue, status 1, nothing sent.
TEST_P(TerminalEndTest, EndOfInputKeyAtEveryPasswordPromptFailsTheDialogue) {
    const TerminalEndCase& c = GetParam();
    ScriptedServer server;
    ClientProcess client(server_args(server), {.use_terminal = true});
    ASSERT_TRUE(server.accept());
    // The close command waits behind the password command; its notice is missing from the expected
    // output because the failed dialogue ends the session first.
    server.send(message(c.opcode) + message(OP_CLOSE));
    for (const std::string& prompt : c.prompts) {
        // Typing only after the prompt has appeared ties each key press to one prompt.
        ASSERT_TRUE(client.wait_terminal(prompt)) << prompt;
        // Control-D, the usual end-of-input key: on an empty line it makes the terminal's read
        // return no bytes.
        client.type("\x04");
    }
    std::string answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    ClientResult result = client.wait(CLIENT_TIME_LIMIT_MS);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    // No entry was usable, so not even a header may have reached the server.
    EXPECT_EQ(answers, "");
}

const std::string NEW_PASSWORD_PROMPT = "Password: ";
const std::string REPEAT_PROMPT = "Repita el password tecleado anteriormente: ";

// A new password is asked for twice in each attempt, even when the first entry is empty. Three
// attempts therefore show six prompts but only three empty-password notices, followed by the
// closing one; a plain password shows one prompt for each notice.
INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalEndTest,
    ::testing::Values(TerminalEndCase{"Password",
                                      OP_PASSWORD,
                                      {"Password: ", "Password: ", "Password: "},
                                      EMPTY_PASSWORD + EMPTY_PASSWORD + EMPTY_PASSWORD},
                      TerminalEndCase{"NewPassword",
                                      OP_SET_PASSWORD,
                                      {NEW_PASSWORD_PROMPT, REPEAT_PROMPT, NEW_PASSWORD_PROMPT,
                                       REPEAT_PROMPT, NEW_PASSWORD_PROMPT, REPEAT_PROMPT},
                                      EMPTY_PASSWORD + EMPTY_PASSWORD + EMPTY_PASSWORD +
                                          "Se cierra la conexion\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
