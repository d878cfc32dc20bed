// The server against a client made of the framing operations: what it stores, what it
// refuses, and that it keeps only a salted hash of each password.
#include "protocol/framing.h"
#include "protocol/io.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client made of the framing operations, answering the server as the test says.
class WireClient {
  public:
    // Connects to the server on the loopback interface. A failed connect is recorded as a test
    // failure but does not throw, so the test goes on and its next check on the connection fails
    // too.
    explicit WireClient(int port) {
        connection_ = socket(AF_INET, SOCK_STREAM, 0);
        // Seconds and microseconds: a blocked receive gives up after 30 seconds, so a server that
        // falls silent cannot hang the test run.
        struct timeval limit {
            30, 0
        };
        setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(connection_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot connect to the server";
    }
    ~WireClient() { hang_up(); }
    // The destructor closes the descriptor, so a copy would lead to the same number being closed
    // twice.
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Returns the opcode of the next command that is not text, or 0 when the connection ended.
    // Texts before it are added to text; the name that OP_SEND_FILE carries goes to requested.
    unsigned char next_command() {
        // Loops because a command may come after several texts. Each OP_DATA payload is appended
        // and the next header read, until a header of another kind arrives or reading fails.
        for (;;) {
            MessageHeader header{};
            if (receive_header(connection_, &header) < 0)
                return 0;
            unsigned char opcode = header_opcode(header);
            // Any other opcode is returned with only its header read. If such a command carried a
            // payload, its bytes would be taken for the next header.
            if (opcode != OP_DATA && opcode != OP_SEND_FILE)
                return opcode;
            std::string payload(static_cast<size_t>(header_length(header)), '\0');
            // A connection that ends inside a payload also counts as ended, and the partial text
            // is dropped. Texts received whole before it stay in text, so a test can still check
            // the server's last words after a 0.
            if (read_full(connection_, payload.data(), payload.size()) < 0)
                return 0;
            if (opcode == OP_SEND_FILE) {
                requested = payload;
                return opcode;
            }
            text += payload;
        }
    }

    // Answers with opcode and payload, as the client does.
    void answer(unsigned char opcode, const std::string& payload) {
        // The header's length is taken from the payload, so the two agree. The opcode is not
        // checked, which lets a test send a well-formed message of the wrong kind.
        send_message(connection_, make_header(opcode, static_cast<int32_t>(payload.size())),
                     payload.data(), payload.size());
    }
    // Answers OP_READ_LINE as the client does when its input has ended.
    void announce_end_of_input() { send_header(connection_, make_header(OP_READ_LINE, -1)); }
    // Announces an upload of size bytes.
    void announce(int32_t size) { send_header(connection_, make_header(OP_SEND_FILE, size)); }
    // Sends one OP_DATA block.
    void block(const std::string& bytes) {
        // Says nothing of the announced size. Keeping announce and block apart lets a test send
        // more, less or other than it announced.
        send_data_block(connection_, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // Uploads content whole, in blocks of at most piece bytes.
    void upload(const std::string& content, size_t piece = DATA_BLOCK_SIZE) {
        announce(static_cast<int32_t>(content.size()));
        // With 300 bytes and a piece of 7 this sends 43 blocks, the last of 6 bytes. Empty content
        // sends the announcement of 0 and no block at all. A piece of 0 would never advance, so it
        // must be positive.
        for (size_t offset = 0; offset < content.size(); offset += piece)
            block(content.substr(offset, piece));
    }
    // Answers the identifier and the password commands, whichever the server asks.
    // Returns the opcode with which the server asked for the password.
    unsigned char sign_in(const std::string& identifier, const std::string& password) {
        // An unexpected opcode is recorded without stopping, so the sign-in goes on and the caller
        // still gets a value to compare.
        EXPECT_EQ(next_command(), OP_IDENTIFIER);
        answer(OP_IDENTIFIER, identifier);
        unsigned char asked = next_command();
        // Replying with the opcode just received serves both a first visit, OP_SET_PASSWORD, and a
        // later one, OP_PASSWORD.
        answer(asked, password);
        return asked;
    }
    void hang_up() {
        if (connection_ >= 0)
            close(connection_);
        // Marks the descriptor as gone, so that the destructor after an explicit hang_up does not
        // close a number the process may have given to something else.
        connection_ = -1;
    }

    // Grows over the whole connection. A test that wants only what comes after some command must
    // clear it at that point.
    std::string text;
    // Holds the name from the latest OP_SEND_FILE only; the next one replaces it.
    std::string requested;

  private:
    int connection_ = -1;
};

// Returns size bytes that cover every byte value, NUL and 0xFF included.
std::string sample_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // 131 is odd, so within each run of 256 positions every byte value appears once. Adding i /
    // 256 shifts each run by one, so blocks swapped or repeated in storage show up: with seed 2,
    // position 0 holds 14 and position 256 holds 15.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
    return bytes;
}

} // namespace

// Runs one whole session with a file per row, then compares the stored files, the receipt and the
// server's report with the table. The rows cover an empty file, sizes either side of 4096, small
// pieces, and names with folders, a parent step and an absolute path.
TEST(ServerTest, StoresEveryUploadByteIdenticalUnderItsLastNameOnly) {
    ScratchFolder scratch;
    // The name as given on the command line and asked for over the wire, the name expected on
    // disk, the bytes, and the largest block used to send them.
    struct Upload {
        std::string requested, stored, content;
        size_t piece;
    };
    const std::vector<Upload> uploads = {
        {"vacio.bin", "vacio.bin", "", DATA_BLOCK_SIZE},
        {"uno.bin", "uno.bin", sample_bytes(1, 1), DATA_BLOCK_SIZE},
        {"bloque.bin", "bloque.bin", sample_bytes(4096, 2), DATA_BLOCK_SIZE},
        {"mas.bin", "mas.bin", sample_bytes(4097, 3), DATA_BLOCK_SIZE},
        {"sub/dir/grande.bin", "grande.bin", sample_bytes(20000, 4), 1000},
        {"../fuera.bin", "fuera.bin", sample_bytes(300, 5), 7},
        {"/etc/absoluto.txt", "absoluto.txt", "texto\n", DATA_BLOCK_SIZE},
    };
    std::vector<std::string> args = {"-d", scratch / "store"};
    // The names go in table order, and the loop below expects the server to ask for them in that
    // same order.
    for (const Upload& upload : uploads)
        args.push_back(upload.requested);
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0) << server.report();

    WireClient client(server.port());
    EXPECT_EQ(client.sign_in("A20417", "clave123"), OP_SET_PASSWORD);
    for (const Upload& upload : uploads) {
        // Stops the test at once when the server asks for something else, since an upload sent
        // then would put every later exchange out of step.
        ASSERT_EQ(client.next_command(), OP_SEND_FILE);
        EXPECT_EQ(client.requested, upload.requested);
        client.upload(upload.content, upload.piece);
    }
    ASSERT_EQ(client.next_command(), OP_READ_LINE);
    // The comment mixes a two-byte UTF-8 letter with an escape sequence for the terminal. The
    // checks below expect the letter unchanged and the ESC byte spelled out as \x1b, both in the
    // receipt and in the report.
    client.answer(OP_READ_LINE, "todo bien, est\xc3\xa1 \x1b[2J");
    EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
    // Drops the earlier texts, so that what gathers until OP_RESTORE_OUTPUT is the receipt alone.
    client.text.clear();
    EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
    std::string receipt = client.text;
    EXPECT_EQ(client.next_command(), OP_CLOSE);
    EXPECT_EQ(client.next_command(), 0) << "the connection ends after the close";
    // The server runs in its own process, so its report is awaited before the disk is read. The 7
    // is the number of rows in uploads and must change with them.
    EXPECT_TRUE(server.wait_report("entrega completa: 7 fichero(s)")) << server.report();

    std::vector<std::string> stored_names;
    for (const Upload& upload : uploads) {
        EXPECT_EQ(read_file(scratch / "store/A20417/" + upload.stored), upload.content)
            << upload.requested;
        // A receipt line is matched from its indent to its newline, such as "  grande.bin (20000
        // bytes)", so a wrong size or a name with its folders fails.
        EXPECT_NE(receipt.find("  " + upload.stored + " (" + std::to_string(upload.content.size()) +
                               " bytes)\n"),
                  std::string::npos)
            << receipt;
        stored_names.push_back(upload.stored);
    }
    // The vectors are compared element by element, while the names were gathered in upload order.
    std::sort(stored_names.begin(), stored_names.end());
    EXPECT_EQ(folder_names(scratch / "store/A20417"), stored_names) << "no temporary file is left";
    // Nothing may appear beside the store, as could happen if a requested name were followed out
    // of it.
    EXPECT_EQ(folder_names(scratch.path()), std::vector<std::string>{"store"});
    EXPECT_NE(receipt.find("Identificador: A20417\n"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("Comentario: todo bien, est\xc3\xa1 \\x1b[2J\n"), std::string::npos)
        << receipt;
    EXPECT_NE(server.report().find("comentario: \"todo bien, est\xc3\xa1 \\x1b[2J\""),
              std::string::npos)
        << server.report();
}

// Gives two identifiers the same password, so that equal files would reveal an unsalted hash, then
// tries near misses and the right password against the first one.
TEST(ServerTest, KeepsOnlyASaltedHashAndChecksThePasswordNextTime) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::string password = "Pw8bytes";
    for (const char* identifier : {"alumno1", "alumno2"}) {
        // Each client goes out of scope at the end of its turn and hangs up without uploading, so
        // the password must be kept even when no file ever arrives.
        WireClient client(server.port());
        EXPECT_EQ(client.sign_in(identifier, password), OP_SET_PASSWORD);
        EXPECT_EQ(client.next_command(), OP_SEND_FILE) << identifier;
    }
    ASSERT_TRUE(server.wait_report(" alumno2: password nuevo guardado"));
    std::string first = read_file(scratch / "store/.claves/alumno1");
    std::string second = read_file(scratch / "store/.claves/alumno2");
    // rfind with position 0 can only match at the very start, so this asks whether the file begins
    // with a dollar sign.
    EXPECT_EQ(first.rfind("$", 0), 0u) << first;
    EXPECT_NE(first, second) << "each hash has a salt of its own";
    EXPECT_EQ(first.find(password), std::string::npos);
    EXPECT_EQ(second.find(password), std::string::npos);

    struct Attempt {
        std::string password;
        bool accepted;
    };
    // The wrong ones differ in the last character, in length and in the case of one letter, so a
    // comparison that is cut short or ignores case would let one in.
    const Attempt attempts[] = {
        {"Pw8bytex", false}, {"Pw8byte", false}, {"pw8bytes", false}, {"Pw8bytes", true}};
    for (const Attempt& attempt : attempts) {
        WireClient client(server.port());
        EXPECT_EQ(client.sign_in("alumno1", attempt.password), OP_PASSWORD) << attempt.password;
        if (attempt.accepted) {
            EXPECT_EQ(client.next_command(), OP_SEND_FILE);
            EXPECT_NE(client.text.find("Password correcto.\n"), std::string::npos);
        } else {
            EXPECT_EQ(client.next_command(), 0) << attempt.password << ": no close command";
            // The refusal text arrives before the connection ends, and next_command has kept it in
            // text although it returned 0.
            EXPECT_NE(client.text.find("Password incorrecto. Se cierra la conexion.\n"),
                      std::string::npos)
                << client.text;
        }
    }
    EXPECT_TRUE(server.wait_report(" alumno1: password correcto"));
    EXPECT_EQ(server.report().find(password), std::string::npos) << server.report();
    // Neither the failed attempts nor the successful one may rewrite the stored hash.
    EXPECT_EQ(read_file(scratch / "store/.claves/alumno1"), first);
}

TEST(ServerTest, RefusesIdentifiersThatCannotNameAFolderOfTheirOwn) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    // An identifier as it goes over the wire and whether the server should go on to ask for a
    // password. The table covers path steps, separators, the store's own .claves folder, a space,
    // a NUL, a non-ASCII letter and both sides of the length limit: 32 characters pass, 33 do not.
    struct Case {
        std::string identifier;
        bool accepted;
    };
    const Case cases[] = {
        {"../x", false},
        {"..", false},
        {".", false},
        {"x/y", false},
        {"/tmp", false},
        {".claves", false},
        {"a b", false},
        {"", false},
        {std::string("ab\0cd", 5), false},
        {"n\xc3\xba"
         "mero",
         false},
        {std::string(33, '7'), false},
        {std::string(32, '7'), true},
        {"Z", true},
    };
    for (const Case& c : cases) {
        WireClient client(server.port());
        // The exchange is spelled out instead of using sign_in, which would send a password even
        // after a refusal.
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER);
        client.answer(OP_IDENTIFIER, c.identifier);
        if (c.accepted) {
            EXPECT_EQ(client.next_command(), OP_SET_PASSWORD) << c.identifier;
            // Leaves without setting a password, so even an accepted identifier must add nothing
            // to the store, as the folder check after the loop expects.
            continue;
        }
        EXPECT_EQ(client.next_command(), 0) << c.identifier << ": no close command";
        EXPECT_NE(client.text.find("Identificador no valido"), std::string::npos) << client.text;
    }
    EXPECT_EQ(folder_names(scratch.path()), std::vector<std::string>{"store"});
    EXPECT_EQ(folder_names(scratch / "store"), std::vector<std::string>{})
        << "only sessions that set a password create anything";
    // The NUL sits in the middle of the identifier: the report must show it as \x00 and still
    // include the cd after it, which text cut at the NUL would lose.
    EXPECT_TRUE(server.wait_report("identificador rechazado: \"ab\\x00cd\""));
}

// Stores a good file first, then breaks the upload in a different way per session. The good file
// must survive each one, which shows that a failed upload neither replaces nor truncates what was
// there.
TEST(ServerTest, StoresNothingFromAnUploadThatDiffersFromItsAnnouncedSize) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::string stored = scratch / "store/A1/tarea.s";
    {
        WireClient client(server.port());
        client.sign_in("A1", "clave");
        ASSERT_EQ(client.next_command(), OP_SEND_FILE);
        client.upload("version 1\n");
        ASSERT_EQ(client.next_command(), OP_READ_LINE);
        // The end of the client's input: no comment, and the session goes on to its close.
        client.announce_end_of_input();
        EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
        client.text.clear();
        EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
        EXPECT_NE(client.text.find("Comentario: (ninguno)\n"), std::string::npos) << client.text;
        EXPECT_EQ(client.next_command(), OP_CLOSE);
    }
    // The 10 is the length of "version 1" with its newline.
    ASSERT_TRUE(server.wait_report("tarea.s: 10 bytes guardados"));
    ASSERT_TRUE(server.wait_report("sin comentario"));

    struct Fault {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each gets
        // the connected client just after the server has asked for the file.
        void (*answer)(WireClient& client);
        bool server_explains; // the server ends the session with a text, without OP_CLOSE
    };
    // Most rows break one rule at a time. The block of another kind has the announced 10 bytes and
    // only its opcode is wrong; the 5000-byte block matches its announcement and only its own size
    // is too large.
    const Fault faults[] = {
        {"short, then the client hangs up",
         [](WireClient& c) {
             c.announce(100);
             c.block(std::string(50, 'x'));
             c.hang_up();
         },
         false},
        {"more than announced",
         [](WireClient& c) {
             c.announce(10);
             c.block(std::string(20, 'x'));
         },
         true},
        {"an empty block",
         [](WireClient& c) {
             c.announce(10);
             c.block("");
         },
         true},
        {"a negative size", [](WireClient& c) { c.announce(-5); }, true},
        {"an answer that announces no file", [](WireClient& c) { c.answer(OP_DATA, "x"); }, true},
        {"a block of another kind",
         [](WireClient& c) {
             c.announce(10);
             c.answer(OP_READ_LINE, "0123456789");
         },
         true},
        {"a block larger than any the client sends",
         [](WireClient& c) {
             c.announce(5000);
             c.block(std::string(5000, 'x'));
         },
         true},
    };
    for (const Fault& fault : faults) {
        WireClient client(server.port());
        // The first session set the password, so each of these must be asked for it, not invited
        // to choose one.
        EXPECT_EQ(client.sign_in("A1", "clave"), OP_PASSWORD) << fault.name;
        ASSERT_EQ(client.next_command(), OP_SEND_FILE) << fault.name;
        fault.answer(client);
        // The row that hangs up has no connection left to read from, so there only the report and
        // the disk can be checked.
        if (fault.server_explains) {
            EXPECT_EQ(client.next_command(), 0) << fault.name;
            EXPECT_NE(client.text.find("El fichero tarea.s no ha llegado completo"),
                      std::string::npos)
                << fault.name << ": " << client.text;
        }
        // Waits for the server to say it has given the upload up before looking at the folder;
        // reading earlier could find a session still at work.
        EXPECT_TRUE(server.wait_report("tarea.s: no guardado")) << fault.name;
        EXPECT_EQ(read_file(stored), "version 1\n") << fault.name;
        EXPECT_EQ(folder_names(scratch / "store/A1"), std::vector<std::string>{"tarea.s"})
            << fault.name << ": no temporary file is left";
    }
}

// Each row must end the server with status 1 and a message before it listens. The last part makes
// a real port conflict between two servers.
TEST(ServerTest, RefusesACommandLineItCannotServe) {
    ScratchFolder scratch;
    // The arguments and a fragment of the expected message. Only the fragment is searched for, so
    // the rest of the wording may change freely.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string store = scratch / "store";
    const Case cases[] = {
        {{"-d", store}, "Uso: "},
        {{"-d", store, "carpeta/"}, "no tiene un nombre"},
        {{"-d", store, "a/.."}, "no tiene un nombre"},
        {{"-d", store, "a/x.c", "b/x.c"}, "mismo nombre"},
        {{"-p", "70000", "-d", store, "x.c"}, "valor no valido para -p: \"70000\""},
        {{"-p", "nada", "-d", store, "x.c"}, "valor no valido para -p: \"nada\""},
        {{"-p", "-1", "-d", store, "x.c"}, "valor no valido para -p: \"-1\""},
        {{"-l", "localhost", "-d", store, "x.c"}, "valor no valido para -l: \"localhost\""},
        {{"-l", "127.0.0.256", "-d", store, "x.c"}, "valor no valido para -l"},
        {{"-l", "192.0.2.1", "-d", store, "x.c"}, "No se puede escuchar en 192.0.2.1:0"},
        {{"-n", "0", "-d", store, "x.c"}, "valor no valido para -n: \"0\""},
        {{"-n", "12x", "-d", store, "x.c"}, "valor no valido para -n: \"12x\""},
        {{"-n", "99999999999999999999", "-d", store, "x.c"}, "valor no valido para -n"},
        {{"-t", "0", "-d", store, "x.c"}, "valor no valido para -t: \"0\""},
        {{"-t", " 5", "-d", store, "x.c"}, "valor no valido para -t"},
        {{"-i", "-3", "-d", store, "x.c"}, "valor no valido para -i: \"-3\""},
        {{"-i", "", "-d", store, "x.c"}, "valor no valido para -i"},
        {{"-d", "", "x.c"}, "valor no valido para -d"},
        {{"-n"}, "Uso: "},
        {{"-d", scratch / "falta/store", "x.c"}, "No se puede crear la carpeta"},
        {{"-x", "x.c"}, "Uso: "},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.args);
        // A port of 0 means that the server never announced one.
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.wait_exit(), 1) << c.message;
        EXPECT_NE(server.report().find(c.message), std::string::npos) << server.report();
    }

    // Must stay alive until the second server has exited, because it is what keeps the port taken.
    ServerProcess first({"-d", store, "x.c"});
    ASSERT_NE(first.port(), 0);
    // Asks for the port the first server really got, so the conflict does not depend on a fixed
    // number being free on the machine.
    ServerProcess second({"-p", first.port_text(), "-d", store, "x.c"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.report().find("No se puede escuchar en 127.0.0.1:" + first.port_text()),
              std::string::npos)
        << second.report();
}
