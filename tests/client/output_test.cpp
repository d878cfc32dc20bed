// The server's text on standard output, and its redirection to a new file and back, seen from
// outside the real binary: its standard output, the files it leaves and what the server receives.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string CLOSING = "Cerrando la conexion\n";
// There is no newline at the end: whatever the client prints next continues on the line of the
// question, as in PROMPTS + "texto\n".
const std::string PROMPTS = "La salida sera redirigida a un fichero.\nNombre del fichero (ENTER "
                            "para salida por pantalla) ?? ";
// Printed between two full rounds of PROMPTS: a refused name makes the client ask again from the
// first line.
const std::string EXISTS = "\a\a\nEL FICHERO YA EXISTE !!!. NOMBRE DE FICHERO NO VALIDO.\n\n";
// Goes to the client's current output and not to the terminal, so during a redirect it is expected
// in the file.
const std::string EMPTY_PASSWORD = "No se admite un password nulo\n";
const std::string IDENTIFIER_PROMPT = "Introduzca su identificador (Num. matricula): ";

// Returns the message that a failed open of name with error number error prints.
std::string open_failed(int error, const std::string& name) {
    // The number is the errno value: 2 (ENOENT) for a missing folder gives "No se ha podido abrir
    // el fichero 2 falta/recibo.txt. Se utilizara la pantalla".
    return "No se ha podido abrir el fichero " + std::to_string(error) + " " + name +
           ". Se utilizara la pantalla\n";
}

// Returns size bytes that take every value from 0 to 255, NUL and newline among them, in no short
// repeating pattern, so that a lost, doubled or reordered piece shows.
std::string binary_text(size_t size) {
    std::string text(size, '\0');
    // Without i / 251 the bytes would repeat every 256. With it each block of 251 is shifted by
    // one more: byte 0 is 0, byte 1 is 7, byte 37 is 259 & 0xff = 3, and byte 256 is (1792 + 1) &
    // 0xff = 1 instead of 0 again.
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return text;
}

TEST(DataTest, LengthZeroPrintsNothingAndTheNextCommandFollows) {
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    // An empty text stands before and after "abc". Were a payload awaited after a length of zero,
    // the next header would be taken as text and show up in the output.
    server.send(message(OP_DATA, "") + message(OP_DATA, "abc") + message(OP_DATA, "") +
                message(OP_CLOSE));
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "abc" + CLOSING);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(server.received(), "");
}

TEST(DataTest, LongTextSentInPiecesWithPausesIsShownByteForByte) {
    // Longer than three line buffers and not a whole number of them, so the text cannot be handled
    // in one go and ends in a partly filled buffer. It must also hold the 13011 bytes of the
    // pieces below, since substr throws when it starts past the end.
    const std::string text = binary_text(3 * LINE_BUFFER_SIZE + 917);
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    server.send(header_bytes(OP_DATA, static_cast<int32_t>(text.size())));
    const size_t pieces[] = {1, 4099, 4100, 4101, 10, 700};
    size_t at = 0;
    for (size_t piece : pieces) {
        // Gives the client time to read what was sent before more arrives; without the pause the
        // pieces could reach it joined together. The first pause separates the header from its
        // text.
        usleep(50000);
        server.send(text.substr(at, piece));
        at += piece;
    }
    usleep(50000);
    server.send(text.substr(at));
    // The whole text is on the screen at the end of its command, before any other command.
    EXPECT_TRUE(client.wait_stdout(text));
    // Sent only after the text has been seen: a text left in the client's buffer would otherwise
    // come out at the close and hide the missing flush.
    server.send(message(OP_CLOSE));
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 0);
    // Compared with == inside EXPECT_TRUE so that a failure prints two sizes and not thousands of
    // binary bytes. The 21 is the length of CLOSING.
    EXPECT_TRUE(result.out == text + CLOSING)
        << "stdout differs; " << result.out.size() << " bytes instead of " << text.size() + 21;
}

TEST(DataTest, NegativeLengthEndsTheSessionWithStatusOne) {
    // INT32_MIN is included because its negation does not fit in 32 bits, so code that flips the
    // sign first would still hold a negative number.
    for (int32_t length : {-1, -4100, INT32_MIN}) {
        SCOPED_TRACE(length);
        ScriptedServer server;
        ClientProcess client(server_args(server));
        ASSERT_TRUE(server.accept());
        server.send(header_bytes(OP_DATA, length) + "abc" + message(OP_CLOSE));
        // The server's side is still open here, so the client has to end by its own decision and
        // not because the stream ran out. Neither "abc" nor the closing notice may be printed.
        EXPECT_TRUE(server.client_closed());
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(server.received(), "");
    }
}

TEST(DataTest, ConnectionEndingInsideATextKeepsWhatArrived) {
    const std::string arrived = binary_text(LINE_BUFFER_SIZE + 40);
    ScriptedServer server;
    ClientProcess client(server_args(server));
    ASSERT_TRUE(server.accept());
    // The header promises two line buffers, but only one and 40 bytes follow. The client thus has
    // text beyond a first full buffer in hand when the connection ends.
    server.send(header_bytes(OP_DATA, LINE_BUFFER_SIZE * 2) + arrived);
    // Leaves time for the bytes to be read before the connection goes away.
    usleep(100000);
    server.close_connection();
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out == arrived)
        << result.out.size() << " bytes instead of " << arrived.size();
}

TEST(DataTest, OutputThatCannotBeWrittenEndsTheSessionWithStatusOne) {
    // A text, and the prompts of a redirect, that cannot leave the stream end the session: had
    // the failure gone unnoticed, the next line of input would be read and sent.
    for (const std::string& first : {message(OP_DATA, "hola\n"), message(OP_REDIRECT_OUTPUT)}) {
        SCOPED_TRACE(static_cast<int>(first[0]));
        ScratchFolder scratch;
        ScriptedServer server;
        // Writes to /dev/full fail with "no space left", but a buffered stream reports that only
        // when it is flushed. The first input line would answer the redirect, the second the
        // read-line command; neither may be used.
        ClientProcess client(server_args(server), {.stdin_data = "recibo.txt\nuna linea\n",
                                                   .working_directory = scratch.path(),
                                                   .stdout_path = "/dev/full"});
        ASSERT_TRUE(server.accept());
        server.send(first + message(OP_READ_LINE) + message(OP_CLOSE));
        EXPECT_TRUE(server.client_closed());
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(server.received(), "");
        // No recibo.txt either: the redirect stops at its unwritable prompts, before a file is
        // created.
        EXPECT_EQ(folder_names(scratch.path()), std::vector<std::string>{});
    }
}

// One step of a redirect scenario, taken in order.
struct Step {
    // Selects which of the two texts below count: SEND uses text alone, END_INPUT neither, and the
    // other two wait for after before they write text.
    enum Kind { SEND, ANSWER, TYPE, END_INPUT } kind;
    std::string text;  // SEND: the server's bytes; ANSWER: standard input; TYPE: the terminal
    std::string after; // ANSWER: stdout so far; TYPE: a prompt on the terminal
};

// The server sends bytes.
Step send(const std::string& bytes) {
    return {Step::SEND, bytes, ""};
}
// Types text on standard input once standard output shows screen_so_far.
Step answer(const std::string& screen_so_far, const std::string& text) {
    // The screen text is cumulative, from the start of the session. That tells a repeated question
    // from the first one: after an existing name the wait is for PROMPTS + EXISTS + PROMPTS.
    return {Step::ANSWER, text, screen_so_far};
}
// Types text on the terminal once it shows prompt.
Step type_after(const std::string& prompt, const std::string& text) {
    return {Step::TYPE, text, prompt};
}
// Ends standard input.
Step end_input() {
    return {Step::END_INPUT, "", ""};
}

// A redirect whose prompts are answered with name, then the server's rest.
std::vector<Step> redirect_then(const std::string& name, const std::string& rest) {
    // The last step waits for nothing. The rest may reach the client while it still handles the
    // name, and the connection keeps it in order behind the redirect.
    return {send(message(OP_REDIRECT_OUTPUT)), answer(PROMPTS, name), send(rest)};
}

struct FileCheck {
    std::string name;
    std::string content;
    mode_t mode = 0; // 0: not checked
};

// Cases are written with designated initializers, which must follow the order of these members.
// The last four have defaults, so a case names them only when it differs.
struct RedirectCase {
    const char* name;
    // Called without a null check, so a case that needs no preparation passes nothing().
    void (*prepare)(const ScratchFolder& scratch);
    std::vector<Step> steps;
    std::string out;
    // Compared with the complete folder listing, so a file created by mistake fails the case even
    // when files does not mention it.
    std::vector<std::string> entries; // everything in the working directory afterwards, sorted
    std::vector<FileCheck> files;
    // Empty for most redirects, because the chosen file name is not sent to the server.
    std::string sent = ""; // what the server receives
    std::string err = "";
    // Takes bits away from the new file's mode: 0640 stays whole under 022, while 077 removes the
    // group's read bit and leaves 0600.
    mode_t umask_value = 022;
    int open_files_limit = 0;
};

void nothing(const ScratchFolder&) {}

// The content must still be "viejo\n" at the end, which shows that the refused name was neither
// truncated nor written to.
void existing_file(const ScratchFolder& scratch) {
    write_file(scratch / "existe.txt", "viejo\n");
}

// The target does not exist, so a check that follows the link finds no file, yet the open is
// expected to fail with 17 (EEXIST). If the client followed the link when creating, "destino"
// would appear in the folder. The ASSERT leaves only this function, not the test that called it.
void dangling_link(const ScratchFolder& scratch) {
    ASSERT_EQ(symlink("destino", (scratch / "enlace").c_str()), 0);
}

// A redirect; texts, the identifier's prompt and a password notice in the file; a restore; a
// text on the screen.
std::vector<Step> receipt_steps() {
    // The identifier is answered on standard input, the password on the terminal. The empty first
    // password triggers the notice and a second question. The "Password: " prompts belong to the
    // terminal and are expected neither in the file nor on standard output.
    return {
        send(message(OP_DATA, "antes\n") + message(OP_REDIRECT_OUTPUT)),
        answer("antes\n" + PROMPTS, "recibo.txt\n"),
        send(message(OP_DATA, "uno\n") + message(OP_IDENTIFIER)),
        // The identifier's prompt goes to the file: there is nothing to wait for on the screen.
        answer("", "12345\n"),
        send(message(OP_DATA, "dos") + message(OP_PASSWORD)),
        type_after("Password: ", "\n"),
        type_after("Password: ", "clave\n"),
        // The notice of the empty password is still in the stream when the restore comes.
        send(message(OP_RESTORE_OUTPUT) + message(OP_DATA, "despues\n") + message(OP_CLOSE)),
    };
}

// Each answer carries its length, 5 for both. The empty password tried first is not sent.
const std::string RECEIPT_ANSWERS =
    header_bytes(OP_IDENTIFIER, 5) + "12345" + header_bytes(OP_PASSWORD, 5) + "clave";

// Built from the strings above during start-up, in order of definition, so those must stay above
// it. A redirect during a redirect puts the prompts on the screen and ends the first file:
// primero.txt keeps just "uno\n". A close during a redirect writes its notice to the file. A name
// cut off by the end of input, such as "sin_final", is not used, and the text goes to the screen.
const RedirectCase REDIRECT_CASES[] = {
    {
        .name = "new name, umask 022",
        .prepare = nothing,
        .steps = receipt_steps(),
        .out = "antes\n" + PROMPTS + "despues\n" + CLOSING,
        .entries = {"recibo.txt"},
        .files = {{"recibo.txt", "uno\n" + IDENTIFIER_PROMPT + "dos" + EMPTY_PASSWORD, 0640}},
        .sent = RECEIPT_ANSWERS,
    },
    {
        .name = "new name, umask 077",
        .prepare = nothing,
        .steps = receipt_steps(),
        .out = "antes\n" + PROMPTS + "despues\n" + CLOSING,
        .entries = {"recibo.txt"},
        .files = {{"recibo.txt", "uno\n" + IDENTIFIER_PROMPT + "dos" + EMPTY_PASSWORD, 0600}},
        .sent = RECEIPT_ANSWERS,
        .umask_value = 077,
    },
    {
        .name = "existing name, then empty",
        .prepare = existing_file,
        .steps = {send(message(OP_REDIRECT_OUTPUT)), answer(PROMPTS, "existe.txt\n"),
                  answer(PROMPTS + EXISTS + PROMPTS, "\n"),
                  send(message(OP_DATA, "texto\n") + message(OP_CLOSE))},
        .out = PROMPTS + EXISTS + PROMPTS + "texto\n" + CLOSING,
        .entries = {"existe.txt"},
        .files = {{"existe.txt", "viejo\n"}},
    },
    {
        .name = "empty name",
        .prepare = nothing,
        .steps = redirect_then("\n", message(OP_DATA, "texto\n") + message(OP_RESTORE_OUTPUT) +
                                         message(OP_DATA, "mas\n") + message(OP_CLOSE)),
        .out = PROMPTS + "texto\nmas\n" + CLOSING,
        .entries = {},
    },
    {
        .name = "path in a missing folder, then restore",
        .prepare = nothing,
        .steps = redirect_then("falta/recibo.txt\n",
                               message(OP_DATA, "texto\n") + message(OP_RESTORE_OUTPUT) +
                                   message(OP_DATA, "mas\n") + message(OP_CLOSE)),
        .out = PROMPTS + open_failed(2, "falta/recibo.txt") + "texto\nmas\n" + CLOSING,
        .entries = {},
    },
    {
        .name = "dangling symbolic link",
        .prepare = dangling_link,
        .steps = redirect_then("enlace\n", message(OP_DATA, "texto\n") + message(OP_CLOSE)),
        .out = PROMPTS + open_failed(17, "enlace") + "texto\n" + CLOSING,
        .entries = {"enlace"},
    },
    {
        .name = "two restores",
        .prepare = nothing,
        .steps =
            redirect_then("recibo.txt\n", message(OP_DATA, "uno\n") + message(OP_RESTORE_OUTPUT) +
                                              message(OP_RESTORE_OUTPUT) +
                                              message(OP_DATA, "dos\n") + message(OP_CLOSE)),
        .out = PROMPTS + "dos\n" + CLOSING,
        .entries = {"recibo.txt"},
        .files = {{"recibo.txt", "uno\n", 0640}},
    },
    {
        .name = "restore without redirect",
        .prepare = nothing,
        .steps = {send(message(OP_RESTORE_OUTPUT) + message(OP_DATA, "uno\n") + message(OP_CLOSE))},
        .out = "uno\n" + CLOSING,
        .entries = {},
    },
    {
        .name = "close while redirected",
        .prepare = nothing,
        .steps = redirect_then("recibo.txt\n", message(OP_DATA, "uno\n") + message(OP_CLOSE)),
        .out = PROMPTS,
        .entries = {"recibo.txt"},
        .files = {{"recibo.txt", "uno\n" + CLOSING, 0640}},
    },
    {
        .name = "second redirect while active",
        .prepare = nothing,
        .steps = {send(message(OP_REDIRECT_OUTPUT)), answer(PROMPTS, "primero.txt\n"),
                  send(message(OP_DATA, "uno\n") + message(OP_REDIRECT_OUTPUT)),
                  answer(PROMPTS + PROMPTS, "segundo.txt\n"),
                  send(message(OP_DATA, "dos\n") + message(OP_RESTORE_OUTPUT) +
                       message(OP_DATA, "tres\n") + message(OP_CLOSE))},
        .out = PROMPTS + PROMPTS + "tres\n" + CLOSING,
        .entries = {"primero.txt", "segundo.txt"},
        .files = {{"primero.txt", "uno\n", 0640}, {"segundo.txt", "dos\n", 0640}},
    },
    {
        .name = "second redirect while active, empty name",
        .prepare = nothing,
        .steps = {send(message(OP_REDIRECT_OUTPUT)), answer(PROMPTS, "primero.txt\n"),
                  send(message(OP_DATA, "uno\n") + message(OP_REDIRECT_OUTPUT)),
                  answer(PROMPTS + PROMPTS, "\n"),
                  send(message(OP_DATA, "dos\n") + message(OP_CLOSE))},
        .out = PROMPTS + PROMPTS + "dos\n" + CLOSING,
        .entries = {"primero.txt"},
        .files = {{"primero.txt", "uno\n", 0640}},
    },
    {
        .name = "end of input at the name",
        .prepare = nothing,
        .steps = {send(message(OP_REDIRECT_OUTPUT)), answer(PROMPTS, "sin_final"), end_input(),
                  send(message(OP_DATA, "texto\n") + message(OP_CLOSE))},
        .out = PROMPTS + "texto\n" + CLOSING,
        .entries = {},
    },
    {
        .name = "no descriptor left for the duplicate",
        .prepare = nothing,
        .steps =
            redirect_then("recibo.txt\n", message(OP_DATA, "texto\n") + message(OP_RESTORE_OUTPUT) +
                                              message(OP_DATA, "mas\n") + message(OP_CLOSE)),
        .out = PROMPTS + "texto\nmas\n" + CLOSING,
        .entries = {},
        .err = "No se puede duplicar la salida estandar: Too many open files\n",
        // Standard input, output and error, and the connection.
        .open_files_limit = 4,
    },
};

TEST(RedirectTest, FollowsTheUsersAnswerAndTheServersCommands) {
    for (const RedirectCase& c : REDIRECT_CASES) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        // Has to come before the client starts, which works in this folder.
        c.prepare(scratch);
        // A terminal is given only to cases that type on one; the others use standard input alone.
        bool uses_terminal = std::any_of(c.steps.begin(), c.steps.end(),
                                         [](const Step& step) { return step.kind == Step::TYPE; });
        ScriptedServer server;
        // Standard input stays open because the answers are written one by one, each after its
        // question has appeared, instead of all in advance.
        ClientProcess client(server_args(server), {.keep_stdin_open = true,
                                                   .use_terminal = uses_terminal,
                                                   .working_directory = scratch.path(),
                                                   .umask_value = c.umask_value,
                                                   .open_files_limit = c.open_files_limit});
        ASSERT_TRUE(server.accept());
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::SEND:
                server.send(step.text);
                break;
            case Step::ANSWER:
                // A missing text is recorded but does not stop the steps: the client still gets
                // its input and the commands that end the session, and the later checks show how
                // far it came.
                EXPECT_TRUE(client.wait_stdout(step.after)) << "not on the screen: " << step.after;
                client.write_stdin(step.text);
                break;
            case Step::TYPE:
                EXPECT_TRUE(client.wait_terminal(step.after));
                client.type(step.text);
                break;
            case Step::END_INPUT:
                client.close_stdin();
                break;
            }
        }
        // Waits until the client has closed the connection. Standard input is closed only
        // afterwards, so outside the END_INPUT case the session cannot have ended because the
        // input did.
        server.receive_until_closed();
        // In the END_INPUT case this is the second call, so close_stdin has to accept being
        // repeated.
        client.close_stdin();
        ClientResult result = client.wait();
        // Zero in every case: a name that cannot be opened, or a descriptor that cannot be
        // duplicated, sends the text to the screen and the session goes on.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(server.received(), c.sent);
        EXPECT_EQ(folder_names(scratch.path()), c.entries);
        for (const FileCheck& file : c.files) {
            EXPECT_EQ(read_file((scratch / file.name)), file.content) << file.name;
            struct stat status {};
            // When stat fails the mode is not compared; a file that is absent has already failed
            // the comparison with entries.
            if (file.mode != 0 && stat((scratch / file.name).c_str(), &status) == 0) {
                // The mask drops the file type and keeps the permission bits: a regular file's
                // 0100640 becomes 0640.
                EXPECT_EQ(status.st_mode & 07777, file.mode) << file.name;
            }
        }
    }
}

} // namespace
