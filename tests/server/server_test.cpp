// The server against a client made of the framing operations: what it stores, what it
// refuses, that it keeps only a salted hash of each password, and its help and version.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <set>

// Runs the real server on a fresh scratch folder and drives it one command at a time: the test
// client waits for what the server asks, checks it and answers, and a next_command of 0 means that
// the connection ended. The outcome is then checked on up to three sides: the text told to the
// client, the server's report, and the files left in the store. A port of 0 means a server that is
// not listening, so sessions start only after that check. Tests wait for a report line where the
// server may still be at work after the client's last step.
TEST(ServerTest, StoresEveryUploadByteIdenticalUnderItsLastNameOnly) {
    ScratchFolder scratch;
    // requested is the name given on the server's command line and sent on to the client; stored
    // is the name expected inside the version's folder. They differ only where the requested name
    // has folders in it.
    struct Upload {
        std::string requested, stored, content;
        size_t piece;
    };
    // The sizes cover an empty file, a single byte, and both sides of 4096. The last three names
    // carry a subfolder, a climb to the parent and an absolute path, and each must come down to
    // its last part: "../fuera.bin" is stored as "fuera.bin". No two stored names may be equal, as
    // the server refuses such a command line.
    const std::vector<Upload> uploads = {
        {"vacio.bin", "vacio.bin", "", DATA_BLOCK_SIZE},
        {"uno.bin", "uno.bin", sample_bytes(1, 1), DATA_BLOCK_SIZE},
        {"bloque.bin", "bloque.bin", sample_bytes(4096, 2), DATA_BLOCK_SIZE},
        {"mas.bin", "mas.bin", sample_bytes(4097, 3), DATA_BLOCK_SIZE},
        {"sub/dir/grande.bin", "grande.bin", sample_bytes(20000, 4), 1000},
        {"../fuera.bin", "fuera.bin", sample_bytes(300, 5), 7},
        {"/etc/absoluto.txt", "absoluto.txt", "texto\n", DATA_BLOCK_SIZE},
    };
    // The server asks for the files in the order of its command line, so the same table serves to
    // build the arguments and to expect the requests.
    std::vector<std::string> args = {"-d", scratch / "store"};
    for (const Upload& upload : uploads)
        args.push_back(upload.requested);
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0) << server.report();

    WireClient client(server.port());
    EXPECT_EQ(client.sign_in("A20417", "clave123"), OP_SET_PASSWORD);
    for (const Upload& upload : uploads) {
        ASSERT_EQ(client.next_command(), OP_SEND_FILE);
        EXPECT_EQ(client.requested, upload.requested);
        client.upload(upload.content, upload.piece);
    }
    // The comment mixes UTF-8 with an escape sequence that would clear a terminal. Further down,
    // the two bytes of the accented letter must come through as they are, while the ESC byte must
    // appear as the four characters \x1b, both in the receipt and in the report.
    ASSERT_EQ(client.next_command(), OP_READ_LINE);
    client.answer(OP_READ_LINE, "todo bien, est\xc3\xa1 \x1b[2J");
    EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
    // Text from the server piles up in client.text. Emptying it right after the redirect and
    // copying it at the restore leaves the receipt alone, without the prompts before it or the
    // farewell after it.
    client.text.clear();
    EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
    std::string receipt = client.text;
    EXPECT_EQ(client.next_command(), OP_CLOSE);
    EXPECT_EQ(client.next_command(), 0) << "the connection ends after the close";
    EXPECT_TRUE(server.wait_report("entrega completa: 7 fichero(s)")) << server.report();

    const std::string version = scratch / "store/A20417/0001";
    // These two are written by the server itself beside the uploads. The whole list is compared
    // for equality later, so one file too many fails the test just as a missing one does.
    std::vector<std::string> stored_names = {"SHA256SUMS", "entrega.txt"};
    for (const Upload& upload : uploads) {
        EXPECT_EQ(read_file(version + "/" + upload.stored), upload.content) << upload.requested;
        // The line break and the indent before the name and the line break after the size pin the
        // whole line: a size of 1 for uno.bin cannot be satisfied by a line that says 10.
        EXPECT_NE(receipt.find("\n  " + upload.stored + ": " +
                               std::to_string(upload.content.size()) + "\n"),
                  std::string::npos)
            << receipt;
        // The expected hash is computed from the stored file, whose content was just compared with
        // what was sent, so a match ties the receipt to the student's own bytes.
        EXPECT_NE(receipt.find("\n" + sha256_of_file(version + "/" + upload.stored) + "  " +
                               upload.stored + "\n"),
                  std::string::npos)
            << receipt;
        stored_names.push_back(upload.stored);
    }
    std::sort(stored_names.begin(), stored_names.end());
    EXPECT_EQ(folder_names(version), stored_names) << "no temporary file is left";
    EXPECT_TRUE(sums_verify(version));
    EXPECT_EQ(folder_names(scratch / "store/A20417"), (std::vector<std::string>{"0001", "ultima"}));
    EXPECT_EQ(link_target(scratch / "store/A20417/ultima"), "0001");
    // Together with the exact listing of the student's folder above, this shows that
    // "../fuera.bin" left nothing outside the version's folder, neither beside 0001 nor beside the
    // store.
    EXPECT_EQ(folder_names(scratch.path()), std::vector<std::string>{"store"});
    EXPECT_NE(receipt.find("Version: 0001\n"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("Identificador: A20417\n"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("Comentario: todo bien, est\xc3\xa1 \\x1b[2J\n"), std::string::npos)
        << receipt;
    EXPECT_NE(server.report().find("comentario: \"todo bien, est\xc3\xa1 \\x1b[2J\""),
              std::string::npos)
        << server.report();
}

// Two identifiers set the same password, so that equal hashes would betray a missing or shared
// salt. Four later sessions then try to enter as the first of them, and its stored hash must be
// the same at the end as at the start.
TEST(ServerTest, KeepsOnlyASaltedHashAndChecksThePasswordNextTime) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::string password = "Pw8bytes";
    for (const char* identifier : {"alumno1", "alumno2"}) {
        WireClient client(server.port());
        EXPECT_EQ(client.sign_in(identifier, password), OP_SET_PASSWORD);
        EXPECT_EQ(client.next_command(), OP_SEND_FILE) << identifier;
    }
    ASSERT_TRUE(server.wait_report(" alumno2: password nuevo guardado"));
    std::string first = read_file(scratch / "store/.claves/alumno1");
    std::string second = read_file(scratch / "store/.claves/alumno2");
    // rfind with position 0 matches only at the very start, so this asks for a hash in the "$"
    // style of crypt and also fails on an empty text.
    EXPECT_EQ(first.rfind("$", 0), 0u) << first;
    EXPECT_NE(first, second) << "each hash has a salt of its own";
    EXPECT_EQ(first.find(password), std::string::npos);
    EXPECT_EQ(second.find(password), std::string::npos);

    struct Attempt {
        std::string password;
        bool accepted;
    };
    // The wrong ones change the last character, drop it, or change the case of the first, which a
    // comparison of prefixes or one blind to case would let through. The right one comes last, so
    // it also shows that three failures do not shut the student out.
    const Attempt attempts[] = {
        {"Pw8bytex", false}, {"Pw8byte", false}, {"pw8bytes", false}, {"Pw8bytes", true}};
    for (const Attempt& attempt : attempts) {
        WireClient client(server.port());
        // An identifier that already has a hash is asked for its password with OP_PASSWORD, not
        // OP_SET_PASSWORD, whatever the answer turns out to be. Otherwise anyone could replace the
        // password of another.
        EXPECT_EQ(client.sign_in("alumno1", attempt.password), OP_PASSWORD) << attempt.password;
        if (attempt.accepted) {
            EXPECT_EQ(client.next_command(), OP_SEND_FILE);
            EXPECT_NE(client.text.find("Password correcto.\n"), std::string::npos);
        } else {
            EXPECT_EQ(client.next_command(), 0) << attempt.password << ": no close command";
            EXPECT_NE(client.text.find("Password incorrecto. Se cierra la conexion.\n"),
                      std::string::npos)
                << client.text;
        }
    }
    EXPECT_TRUE(server.wait_report(" alumno1: password correcto"));
    EXPECT_EQ(server.report().find(password), std::string::npos) << server.report();
    EXPECT_EQ(read_file(scratch / "store/.claves/alumno1"), first);
}

// Sends each identifier in a session of its own and stops at the server's reaction to it. The
// accepted ones hang up before giving a password, which is why the store must still hold no
// student's folder and no hash at the end.
TEST(ServerTest, RefusesIdentifiersThatCannotNameAFolderOfTheirOwn) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    struct Case {
        std::string identifier;
        bool accepted;
    };
    // The NUL case needs the explicit length 5, since a plain literal would be cut to "ab".
    // ".claves" is the name of the folder that keeps the hashes. The last three rows mark the
    // limits: 33 characters are refused, 32 and 1 are accepted.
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
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER);
        client.answer(OP_IDENTIFIER, c.identifier);
        if (c.accepted) {
            EXPECT_EQ(client.next_command(), OP_SET_PASSWORD) << c.identifier;
            continue;
        }
        EXPECT_EQ(client.next_command(), 0) << c.identifier << ": no close command";
        EXPECT_NE(client.text.find("Identificador no valido"), std::string::npos) << client.text;
    }
    EXPECT_EQ(folder_names(scratch.path()), std::vector<std::string>{"store"});
    EXPECT_EQ(folder_names(scratch / "store"), std::vector<std::string>{".claves"})
        << "only sessions that set a password create anything";
    EXPECT_EQ(hashed_identifiers(scratch / "store"), std::vector<std::string>{});
    // This line can only come from the case with the NUL: it is the one with 5 bytes, and the NUL
    // is its third counting from 1. It proves that the server measured the whole answer and did
    // not stop at the NUL.
    EXPECT_TRUE(server.wait_report("identificador rechazado: 5 bytes, el 3 no es letra ni cifra"));
}

// First stores one good version, then plays each faulty upload as the same student. Every fault
// must leave that version's content and the listing of the student's folder as they were.
TEST(ServerTest, StoresNothingFromAnUploadThatDiffersFromItsAnnouncedSize) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "store", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::string stored = scratch / "store/A1/0001/tarea.s";
    {
        WireClient client(server.port());
        client.sign_in("A1", "clave1");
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
    // "version 1\n" is 10 bytes long, counting the line break.
    ASSERT_TRUE(server.wait_report("tarea.s: 10 bytes recibidos"));
    ASSERT_TRUE(server.wait_report("sin comentario"));

    struct Fault {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; a fault that
        // needs a variable of the test would not convert to it.
        void (*answer)(WireClient& client);
        bool server_explains; // the server ends the session with a text, without OP_CLOSE
    };
    // Each row breaks one rule and keeps the others where it can. The block of another kind has
    // exactly the 10 bytes announced, so only its operation is wrong; the 5000-byte block matches
    // its announcement, so only its size is.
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
        EXPECT_EQ(client.sign_in("A1", "clave1"), OP_PASSWORD) << fault.name;
        ASSERT_EQ(client.next_command(), OP_SEND_FILE) << fault.name;
        fault.answer(client);
        // A client that hung up has no connection left to read a text from, so that fault is
        // judged by the report and the store alone.
        if (fault.server_explains) {
            EXPECT_EQ(client.next_command(), 0) << fault.name;
            EXPECT_NE(client.text.find("El fichero tarea.s no ha llegado completo"),
                      std::string::npos)
                << fault.name << ": " << client.text;
        }
        EXPECT_TRUE(server.wait_report("tarea.s: no guardado")) << fault.name;
        EXPECT_EQ(read_file(stored), "version 1\n") << fault.name;
        EXPECT_EQ(folder_names(scratch / "store/A1"), (std::vector<std::string>{"0001", "ultima"}))
            << fault.name << ": no new version, no staging folder left";
    }
}

// Each command line must end the server with status 1, a message that names the trouble, and no
// port opened. The last part does the same for a port that another server already holds.
TEST(ServerTest, RefusesACommandLineItCannotServe) {
    ScratchFolder scratch;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string store = scratch / "store";
    // Numbers are tried with trailing letters, a leading space, a sign, nothing at all, and 20
    // digits, which overflow 64 bits and must be refused rather than wrapped. "a/x.c" and "b/x.c"
    // clash because only the last name is stored. The 192 address is well formed but reserved for
    // documentation, so it passes the check of -l and fails on listening. The folder under "falta"
    // has no parent, which the server does not create.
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
        {{"-t", "0.0001", "-d", store, "x.c"}, "valor no valido para -t: \"0.0001\""},
        {{"-i", "1.5s", "-d", store, "x.c"}, "valor no valido para -i: \"1.5s\""},
        {{"-g", "0", "-d", store, "x.c"}, "valor no valido para -g: \"0\""},
        {{"-g", "604801", "-d", store, "x.c"}, "valor no valido para -g: \"604801\""},
        {{"-a", "0", "-d", store, "x.c"}, "valor no valido para -a: \"0\""},
        {{"-a", "1.5s", "-d", store, "x.c"}, "valor no valido para -a: \"1.5s\""},
        {{"-A", "0", "-d", store, "x.c"}, "valor no valido para -A: \"0\""},
        {{"-A", "100001", "-d", store, "x.c"}, "valor no valido para -A: \"100001\""},
        {{"-d", "", "x.c"}, "valor no valido para -d"},
        {{"-n"}, "Uso: "},
        {{"-d", scratch / "falta/store", "x.c"}, "No se puede crear la carpeta"},
        {{"-x", "x.c"}, "Uso: "},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.args);
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.wait_exit(), 1) << c.message;
        EXPECT_NE(server.report().find(c.message), std::string::npos) << server.report();
    }

    ServerProcess first({"-d", store, "x.c"});
    ASSERT_NE(first.port(), 0);
    // A folder of its own: a second server on the first one's folder is refused before it listens.
    ServerProcess second({"-p", first.port_text(), "-d", scratch / "otra", "x.c"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.report().find("No se puede escuchar en 127.0.0.1:" + first.port_text()),
              std::string::npos)
        << second.report();
}

TEST(ServerTest, HelpAndVersionAnswerOnStandardOutputWithStatusZero) {
    // The runner made for the client serves here too, with the server as its program, because
    // these options print and exit without opening a port.
    ClientOptions options;
    options.program = SERVER_BINARY;
    ClientResult help = run_client({"--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Uso: ", 0), 0u) << help.out;
    // Every option on a line of its own, the long ones too.
    // clang-format off
    const std::vector<std::string> every_option = {
        "-p", "-l", "-d", "-n", "-A", "-t", "-a", "-i", "-g", "-r", "-f", "-F", "-e", "-m", "-q",
        "-k", "-u", "-s", "-G", "-T", "--comprobar", "--lista", "--sin-entrega", "--exportar",
        "--a-tiempo", "--formato", "--clave-publica", "--verificar", "--verificar-cadena",
        "--help", "--version", "-x", "-X", "--comprobacion-cpu", "--comprobacion-tiempo",
        "--comprobacion-memoria", "--comprobacion-procesos", "--comprobacion-salida",
        "--comprobaciones", "-c", "-K", "--certificado"};
    // clang-format on
    for (const std::string& option : every_option)
        EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;

    // The extra word shows that --version answers even with a file name after it.
    ClientResult version = run_client({"--version", "fichero"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Ondrevia(servidor) " CLIENT_VERSION "\n");

    // A help that cannot be written is a failure, not an answer.
    options.stdout_path = "/dev/full";
    // /dev/full can be opened but fails writes with ENOSPC. Buffered output may meet that error
    // only when it is flushed, so the status has to be decided after the flush.
    EXPECT_EQ(run_client({"--help"}, options).status, 1);
}

// Returns the names of the sessions in report's lines: what follows "sesion " up to a space.
static std::set<std::string> session_names(const std::string& report) {
    std::set<std::string> names;
    // The name must stand between spaces, so "fin de la sesion: conexion perdida" adds nothing: a
    // colon follows the word there. The set folds repeated names into one.
    const std::regex name(" sesion (\\S+) ");
    for (auto match = std::sregex_iterator(report.begin(), report.end(), name);
         match != std::sregex_iterator(); ++match)
        names.insert((*match)[1]);
    return names;
}

// Runs the server twice on the same store with one session each. The first server is gone at the
// end of its turn of the loop, before the second starts, as a folder in use by another server is
// refused.
TEST(ServerTest, ASessionsNameIsOneAcrossRestartsAndAlikeInTheListenerAndTheSession) {
    ScratchFolder scratch;
    std::set<std::string> runs;
    for (int run = 0; run < 2; ++run) {
        ServerProcess server({"-d", scratch / "store", "tarea.s"});
        ASSERT_NE(server.port(), 0) << server.report();
        {
            WireClient client(server.port());
            // The result is not checked because it differs by run: the first sets the password,
            // the second is asked for it. The wait below therefore looks for the words common to
            // both report lines.
            client.sign_in("alumno1", "Pw8bytes");
        }
        // The listener's line of the connection, the session's of the password and of its end.
        ASSERT_TRUE(server.wait_report(" alumno1: password ")) << server.report();
        // The names are gathered only after the session's last line, so that a different name in
        // any of its lines would be seen.
        ASSERT_TRUE(server.wait_report("fin de la sesion")) << server.report();
        std::set<std::string> names = session_names(server.report());
        ASSERT_EQ(names.size(), 1u) << server.report();
        // The form is a UTC date and time down to the millisecond, then the session's number
        // within the run. Both runs end in 1, so only the time can tell their names apart in the
        // final check.
        EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z-1")))
            << *names.begin();
        runs.insert(*names.begin());
    }
    EXPECT_EQ(runs.size(), 2u) << "the first session of each run has a name of its own";
}
