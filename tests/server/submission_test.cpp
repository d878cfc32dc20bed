// What the real server keeps of submissions, seen from its storage folder: whole versions only,
// whatever way a session ends, through a crash, under a roster, a deadline, limits and a full
// file system, and what --lista makes of it.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

// Runs a whole submission of contents (one per requested file) with comment. Returns the
// receipt, or an empty text when the server did not close the session as complete.
std::string submit(int port, const std::string& identifier,
                   const std::vector<std::string>& contents, const std::string& comment = "") {
    // The password is the same for everyone, so a later submission or sign_in with "clave1" under
    // the same identifier returns to the one registered here.
    return wire_hand_in(port, identifier, "clave1", contents, comment);
}

// Returns true when every version under each identifier of root verifies and nothing hidden is
// left beside them.
bool every_version_whole(const std::string& root) {
    // Does not stop at the first fault: it starts from the hidden leftovers and then goes through
    // every version, only ever turning true into false.
    bool whole = hidden_leftovers(root).empty();
    for (const std::string& identifier : folder_names(root)) {
        // A hidden folder at the root, such as .claves, holds no versions and has no sums to
        // verify.
        if (identifier[0] == '.')
            continue;
        for (const std::string& name : folder_names(root + "/" + identifier))
            if (name != "ultima" && !sums_verify(root + "/" + identifier + "/" + name))
                whole = false;
    }
    return whole;
}

// Returns the local time of when as the -f option takes it.
std::string deadline_option(time_t when) {
    // The text takes 19 characters and its terminator. It is local time because the server reads
    // -f, and writes its messages, in local time.
    char text[32];
    struct tm local {};
    localtime_r(&when, &local);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

} // namespace

// One server goes through all the cancellations in turn, so each also shows that the one before
// did no harm to the next session. The comparison is with version 0001, committed first.
TEST(SubmissionTest, CancellingAtAnyPointLeavesTheEarlierVersionAndUltimaAsTheyWere) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    ServerProcess server({"-d", store, "a.txt", "b.txt"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"primera a\n", "primera b\n"}, "v1"), "");

    struct Cancel {
        const char* point;
        // Returns void because the ASSERT macros inside need it; a failed one leaves only this
        // function, not the test.
        std::function<void(WireClient&)> leave; // answers up to the point, then leaves
        const char* report;
    };
    auto upload_a = [](WireClient& c) {
        ASSERT_EQ(c.next_command(), OP_SEND_FILE);
        c.upload("segunda a\n");
    };
    // The points follow the order of the protocol: a file asked for, a file partly sent, the next
    // file, and last the comment, when all the files are in but no version exists yet. The report
    // names the file that was under way, or says that nothing was saved when none was.
    const Cancel cancels[] = {
        {"at the first file", [](WireClient& c) { EXPECT_EQ(c.next_command(), OP_SEND_FILE); },
         "a.txt: no guardado"},
        {"in the middle of the first file",
         [](WireClient& c) {
             ASSERT_EQ(c.next_command(), OP_SEND_FILE);
             // Announces 10000 bytes and sends 4096, so the server is still owed 5904 when the
             // connection ends.
             c.announce(10000);
             c.block(std::string(4096, 'x'));
         },
         "a.txt: no guardado"},
        {"at the second file",
         [&](WireClient& c) {
             upload_a(c);
             EXPECT_EQ(c.next_command(), OP_SEND_FILE);
         },
         "b.txt: no guardado"},
        {"in the middle of the second file",
         [&](WireClient& c) {
             upload_a(c);
             ASSERT_EQ(c.next_command(), OP_SEND_FILE);
             c.announce(10);
             c.block("12345");
         },
         "b.txt: no guardado"},
        {"at the comment",
         [&](WireClient& c) {
             upload_a(c);
             ASSERT_EQ(c.next_command(), OP_SEND_FILE);
             c.upload("segunda b\n");
             EXPECT_EQ(c.next_command(), OP_READ_LINE);
         },
         "nada guardado"},
    };
    for (const Cancel& cancel : cancels) {
        {
            // The session breaks off when client leaves this block, without the answer that the
            // server is waiting for.
            WireClient client(server.port());
            EXPECT_EQ(client.sign_in("A1", "clave1"), OP_PASSWORD);
            cancel.leave(client);
        }
        // The server notices the lost connection in its own time, so the folder is looked at only
        // once it has reported the outcome.
        EXPECT_TRUE(server.wait_report(cancel.report)) << cancel.point << "\n" << server.report();
        EXPECT_EQ(folder_names(store + "/A1"), (Names{"0001", "ultima"})) << cancel.point;
        EXPECT_EQ(link_target(store + "/A1/ultima"), "0001") << cancel.point;
        EXPECT_EQ(read_file(store + "/A1/0001/a.txt"), "primera a\n") << cancel.point;
        EXPECT_TRUE(sums_verify(store + "/A1/0001")) << cancel.point;
    }
}

// Drives the real client on a terminal, where Ctrl-C arrives as a typed character and not as a
// signal sent by the test. The two halves set the boundary: before the comment is answered nothing
// is stored, after it the version counts.
TEST(SubmissionTest, CtrlCInTheRealClientBeforeTheCommitStoresNothingNew) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    // The client runs in this folder and finds there the tarea.s that the server asks for.
    std::filesystem::create_directories(scratch / "alumno");
    write_file(scratch / "alumno/tarea.s", "segunda\n");
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"primera\n"}), "");
    const std::vector<std::string> args = {"-p", server.port_text(), "-s", "127.0.0.1"};
    const ClientOptions at_terminal{
        .use_terminal = true, .stdio_on_terminal = true, .working_directory = scratch / "alumno"};
    // Answers the identifier and password prompts of A1; true once the comment is asked for.
    auto sign_in_to_the_comment = [](ClientProcess& client) {
        // Reports failure through its result, since a lambda that returns bool cannot use
        // ASSERT_TRUE; the callers assert on it. Each wait comes before the typing, so that no
        // answer is sent ahead of its prompt.
        if (!client.wait_terminal("Introduzca su identificador (Num. matricula): "))
            return false;
        client.type("A1\n");
        if (!client.wait_terminal("Password: "))
            return false;
        client.type("clave1\n");
        return client.wait_terminal("(una linea; ENTER si no quiere): ");
    };

    // Ctrl-C at the comment, the last prompt before the commit.
    {
        ClientProcess client(args, at_terminal);
        ASSERT_TRUE(sign_in_to_the_comment(client));
        // Character 3 is what Ctrl-C produces; the terminal turns it into an interrupt for the
        // client.
        client.type("\x03");
        ClientResult result = client.wait();
        EXPECT_NE(result.status, 0) << result.terminal;
    }
    EXPECT_TRUE(server.wait_report("nada guardado")) << server.report();
    EXPECT_EQ(folder_names(store + "/A1"), (Names{"0001", "ultima"}));
    EXPECT_EQ(read_file(store + "/A1/0001/tarea.s"), "primera\n");

    // Ctrl-C at the receipt's file name comes after the commit: the protocol sends no answer to
    // that prompt, so the server stores what arrived whole, and the client ends without the
    // close command.
    {
        ClientProcess client(args, at_terminal);
        ASSERT_TRUE(sign_in_to_the_comment(client));
        // An empty comment is a valid answer, and it is the one that lets the server commit.
        client.type("\n");
        ASSERT_TRUE(client.wait_terminal("(ENTER para salida por pantalla) ?? "));
        client.type("\x03");
        ClientResult result = client.wait();
        EXPECT_NE(result.status, 0) << result.terminal;
        // The student was told that it counts before the receipt was offered.
        size_t stored = result.terminal.find("Entrega registrada como version 0002.");
        EXPECT_LT(stored, result.terminal.find("(ENTER para salida por pantalla) ?? "))
            << result.terminal;
    }
    EXPECT_TRUE(server.wait_report("version 0002 guardada")) << server.report();
    EXPECT_EQ(folder_names(store + "/A1"), (Names{"0001", "0002", "ultima"}));
    EXPECT_EQ(read_file(store + "/A1/0002/tarea.s"), "segunda\n");
    EXPECT_TRUE(every_version_whole(store));
}

// Each round uses the same store: it commits one good version, starts a second upload, kills the
// server at a chosen moment and restarts it. The versions therefore pile up, and recovery is
// checked with one, two and three of them present.
TEST(SubmissionTest, AServerKilledMidUploadRestartsWithEveryVisibleVersionWhole) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    // Returns the size of b.bin in the staging folder, or -1 while there is none.
    auto staged_bytes = [&]() -> long {
        // The name of a staging folder ends in something the test cannot foresee, so it is
        // searched for by its prefix; rfind with position 0 matches only at the start.
        for (const std::string& name : folder_names(store + "/A1")) {
            struct stat status;
            if (name.rfind(".staging-", 0) == 0 &&
                stat((store + "/A1/" + name + "/b.bin").c_str(), &status) == 0)
                return status.st_size;
        }
        return -1;
    };
    struct Crash {
        const char* moment;
        int blocks; // blocks of the second file sent before the kill; -1: all, at the comment
    };
    const Crash crashes[] = {
        {"after one block", 1}, {"after ten blocks", 10}, {"at the comment", -1}};
    // Counts the good versions committed over all the rounds; the uploads that are killed never
    // add to it.
    int versions = 0;
    for (const Crash& crash : crashes) {
        {
            ServerProcess server({"-d", store, "a.txt", "b.bin"});
            ASSERT_NE(server.port(), 0) << server.report();
            // The raised counter also goes to sample_bytes, as its second argument.
            ASSERT_NE(submit(server.port(), "A1", {"a\n", sample_bytes(5000, ++versions)}), "");
            WireClient client(server.port());
            client.sign_in("A1", "clave1");
            ASSERT_EQ(client.next_command(), OP_SEND_FILE);
            client.upload("a otra vez\n");
            ASSERT_EQ(client.next_command(), OP_SEND_FILE);
            // 1 MiB is 256 blocks of 4096 bytes, so even the kill after ten blocks falls well
            // inside the file.
            const std::string big = sample_bytes(1 << 20, 9);
            if (crash.blocks < 0) {
                // With everything uploaded and the comment asked for, the staging is complete and
                // lacks only the commit; it must still be dropped at the restart.
                client.upload(big);
                ASSERT_EQ(client.next_command(), OP_READ_LINE);
            } else {
                client.announce(static_cast<int32_t>(big.size()));
                for (int i = 0; i < crash.blocks; ++i)
                    client.block(big.substr(static_cast<size_t>(i) * 4096, 4096));
                // Waits until these bytes (40960 for ten blocks) are in the staged file. Otherwise
                // the kill could come while they were still on their way, and the test would not
                // be of a half-written file.
                const long sent = 4096L * crash.blocks;
                ASSERT_TRUE(wait_until([&] { return staged_bytes() == sent; })) << crash.moment;
            }
            ASSERT_GE(staged_bytes(), 0) << "the upload is staged, not yet a version";
            server.kill_hard();
        }
        // Created after the block of the first server has closed, so that two servers do not share
        // the store. Recovery happens at start-up, hence its message is already expected in the
        // report.
        ServerProcess restarted({"-d", store, "a.txt", "b.bin"});
        ASSERT_NE(restarted.port(), 0) << restarted.report();
        EXPECT_NE(restarted.report().find("se elimina " + store + "/A1/.staging-"),
                  std::string::npos)
            << restarted.report();
        EXPECT_TRUE(every_version_whole(store)) << crash.moment;
        // One entry for each version and one for ultima; a staging folder left behind would make
        // one too many.
        EXPECT_EQ(folder_names(store + "/A1").size(), static_cast<size_t>(versions) + 1)
            << crash.moment;
        // The three zeros give a four-digit name because versions does not pass 3.
        EXPECT_EQ(link_target(store + "/A1/ultima"), "000" + std::to_string(versions));
        // The store still serves: the student signs in with the same password.
        WireClient client(restarted.port());
        // OP_PASSWORD, and not OP_SET_PASSWORD, shows that the stored hash survived the kill: the
        // server knows the identifier and asks for its password.
        EXPECT_EQ(client.sign_in("A1", "clave1"), OP_PASSWORD);
        EXPECT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    }
}

TEST(SubmissionTest, OnlyTheRosterHandsIn) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    // The spaces and the tab around an identifier, the carriage return and the empty line must all
    // be ignored, leaving A1, B2 and C3.
    write_file(scratch / "lista.txt", "A1\n  B2 \r\n\n\tC3\n");
    ServerProcess server({"-d", store, "-r", scratch / "lista.txt", "--libre", "x.c"});
    ASSERT_NE(server.port(), 0) << server.report();
    struct Case {
        const char* identifier;
        bool accepted;
    };
    // The last case, c3, is on the roster as C3: the comparison takes no account of upper and
    // lower case.
    for (const Case& c : {Case{"A1", true}, Case{"B2", true}, Case{"C3", true}, Case{"D4", false},
                          Case{"c3", true}}) {
        WireClient client(server.port());
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER);
        client.answer(OP_IDENTIFIER, c.identifier);
        if (c.accepted) {
            EXPECT_EQ(client.next_command(), OP_SET_PASSWORD) << c.identifier;
            // The session is dropped at the new password without giving one, which is why no hash
            // is expected at the end even for those accepted.
            continue;
        }
        EXPECT_EQ(client.next_command(), 0) << c.identifier << ": no close command";
        EXPECT_NE(client.text.find("Identificador no registrado en el curso: " +
                                   std::string(c.identifier)),
                  std::string::npos)
            << client.text;
    }
    EXPECT_TRUE(server.wait_report(" D4: identificador fuera de la lista del curso"));
    // Only the folder of the hashes, which the server makes at its start, is there; neither the
    // refused D4 nor those who left halfway get a folder.
    EXPECT_EQ(folder_names(store), Names{".claves"})
        << "nothing is stored for those not on the roster";
    EXPECT_EQ(hashed_identifiers(store), Names{});

    struct Bad {
        std::string content;
        std::string message;
    };
    const Bad bads[] = {
        {"A1\nno valido\n", "linea 2: identificador no valido: no valido"},
        {"A1\n# B2\nb2\nB2\n", "linea 4: el identificador B2 ya esta en la linea 3 como b2"},
        {"A1\n../x\n", "linea 2: identificador no valido"},
        {std::string(300, 'A') + "\n", "linea 1: demasiado larga"}};
    for (const Bad& bad : bads) {
        write_file(scratch / "mala.txt", bad.content);
        ServerProcess refused({"-d", store, "-r", scratch / "mala.txt", "x.c"});
        EXPECT_EQ(refused.wait_exit(), 1);
        EXPECT_NE(refused.report().find(bad.message), std::string::npos) << refused.report();
    }
    ServerProcess missing({"-d", store, "-r", scratch / "no-existe.txt", "x.c"});
    EXPECT_EQ(missing.wait_exit(), 1);
    EXPECT_NE(missing.report().find("No se puede leer la lista de alumnos"), std::string::npos);
}

TEST(SubmissionTest, AfterTheDeadlineNewcomersAreToldAndASessionStartedBeforeItIsMarkedLate) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    {
        // The option is given without seconds, and the message shows them as 00.
        ServerProcess past({"-d", store, "-f", "2020-03-01T12:00", "x.c"});
        ASSERT_NE(past.port(), 0) << past.report();
        WireClient client(past.port());
        // The refusal comes before the identifier is asked for: the very first read meets the end
        // of the session.
        EXPECT_EQ(client.next_command(), 0) << "no close command";
        EXPECT_NE(client.text.find("El plazo de entrega termino el 2020-03-01T12:00:00"),
                  std::string::npos)
            << client.text;
        EXPECT_EQ(folder_names(store), Names{".claves"});
        EXPECT_EQ(hashed_identifiers(store), Names{});
    }
    // A deadline a few seconds ahead: one student signs in before it and completes after it.
    time_t deadline = time(nullptr) + 6;
    ServerProcess server({"-d", store, "-f", deadline_option(deadline), "x.c"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"a tiempo\n"}), "");
    WireClient late(server.port());
    // B2 signs in before the deadline and then waits at its first file, so the session straddles
    // the deadline.
    late.sign_in("B2", "clave1");
    ASSERT_EQ(late.next_command(), OP_SEND_FILE);
    // The first 16 characters are the date, the hour and the minute: the welcome is matched
    // without the seconds.
    EXPECT_NE(
        late.text.find("El plazo de entrega termina el " + deadline_option(deadline).substr(0, 16)),
        std::string::npos)
        << "the welcome names the deadline: " << late.text;
    ASSERT_LT(time(nullptr), deadline) << "the machine was too slow to start before the deadline";
    // Waits a full second beyond the deadline, so that the commit is late even with times kept in
    // whole seconds. The limit of the wait is in milliseconds.
    ASSERT_TRUE(wait_until([&] { return time(nullptr) > deadline + 1; }, 60000));
    late.upload("tarde\n");
    ASSERT_EQ(late.next_command(), OP_READ_LINE);
    late.answer(OP_READ_LINE, "");
    // The late session gets its receipt and the close command like any other: lateness is recorded
    // in entrega.txt and does not refuse the hand-in.
    EXPECT_EQ(late.next_command(), OP_REDIRECT_OUTPUT);
    EXPECT_EQ(late.next_command(), OP_RESTORE_OUTPUT);
    EXPECT_EQ(late.next_command(), OP_CLOSE);
    EXPECT_NE(read_file(store + "/A1/0001/entrega.txt").find("fuera de plazo: no\n"),
              std::string::npos);
    EXPECT_NE(read_file(store + "/B2/0001/entrega.txt").find("fuera de plazo: si\n"),
              std::string::npos);
    WireClient newcomer(server.port());
    EXPECT_EQ(newcomer.next_command(), 0);
    EXPECT_NE(newcomer.text.find("El plazo de entrega termino el"), std::string::npos);

    // February 2027 has 28 days. Date arithmetic such as that of mktime would turn the 30th into 2
    // March, so the server has to reject it instead of moving the deadline.
    ServerProcess wrong({"-d", store, "-f", "2027-02-30T10:00", "x.c"});
    EXPECT_EQ(wrong.wait_exit(), 1);
    EXPECT_NE(wrong.report().find("valor no valido para -f: \"2027-02-30T10:00\""),
              std::string::npos)
        << wrong.report();
}

// Each case is a server with its own options and store, to which A1 hands in one file after
// another. A refusal comes right after the file, before the comment is asked for, and must leave
// the next submission free to succeed.
TEST(SubmissionTest, FileSizeAndQuotaLimitsRefuseBeforeStoringAndTheClientReadsWhy) {
    ScratchFolder scratch;
    struct Case {
        std::vector<std::string> options;
        std::vector<int> sizes; // one submission of one file of each size, in order
        std::vector<bool> stored;
        // What the student reads at a refusal; empty in the cases that have none, where it is not
        // looked at.
        std::string refusal;
        Names left;
    };
    // Both limits are inclusive: 1024 bytes pass -m 1K and 1025 do not, and 60 + 40 fit in -q 100
    // where 60 + 41 do not. A refused file uses up no number, so the next one stored is 0002. With
    // -m 1K alone the space is 8192: seven files of 1024 and one of 1000 take 8168, and 25 more
    // would make 8193.
    const Case cases[] = {
        {{"-m", "1K"},
         {1024, 1025, 0},
         {true, false, true},
         "mayor de lo que admite el servidor",
         {"0001", "0002", "ultima"}},
        {{"-m", "2k"}, {2048, 2049}, {true, false}, "(2048 bytes como mucho)", {"0001", "ultima"}},
        {{}, {70000}, {true}, "", {"0001", "ultima"}},
        {{"-q", "100"},
         {60, 41, 40},
         {true, false, true},
         "no cabe en el espacio",
         {"0001", "0002", "ultima"}},
        {{"-q", "100", "-k", "1"},
         {60, 60, 100, 101},
         {true, true, true, false},
         "no cabe en el espacio",
         {"0003", "ultima"}},
        {{"-k", "2"}, {1, 2, 3, 4}, {true, true, true, true}, "", {"0003", "0004", "ultima"}},
        // Without -q, an identifier keeps at most 8 times -m; -q 0 takes the limit away.
        {{"-m", "1K"},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1000, 25},
         {true, true, true, true, true, true, true, true, false},
         "no cabe en el espacio de su identificador (8192 bytes",
         {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008", "ultima"}},
        {{"-m", "1K", "-q", "0"},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024},
         {true, true, true, true, true, true, true, true, true},
         "",
         {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008", "0009", "ultima"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        // A store for each case, numbered by round, keeps the versions of one case out of the
        // quota of the next.
        const std::string store = scratch / ("store" + std::to_string(++round));
        std::vector<std::string> args = {"-d", store};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("f.bin");
        ServerProcess server(args);
        ASSERT_NE(server.port(), 0) << server.report();
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            WireClient client(server.port());
            client.sign_in("A1", "clave1");
            ASSERT_EQ(client.next_command(), OP_SEND_FILE);
            client.upload(sample_bytes(static_cast<size_t>(c.sizes[i]), 3));
            // The next command tells the outcome: OP_READ_LINE asks for the comment, so the file
            // was accepted; 0 means that the session ended.
            unsigned char next = client.next_command();
            EXPECT_EQ(next == OP_READ_LINE, c.stored[i]) << round << ": " << c.sizes[i];
            if (next == OP_READ_LINE) {
                client.answer(OP_READ_LINE, "");
                EXPECT_EQ(client.next_command(), OP_REDIRECT_OUTPUT);
                EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
                EXPECT_EQ(client.next_command(), OP_CLOSE);
            } else {
                EXPECT_EQ(next, 0) << "no close command";
                EXPECT_NE(client.text.find(c.refusal), std::string::npos) << client.text;
                // The session must also be accounted for in the server's report, so that the staff
                // can see which file was not kept.
                EXPECT_TRUE(server.wait_report("f.bin: no guardado"));
            }
        }
        EXPECT_EQ(folder_names(store + "/A1"), c.left) << round;
        EXPECT_TRUE(every_version_whole(store)) << round;
    }

    // The real client: the explanation reaches the student, and the client ends with status 1.
    const std::string store = scratch / "store-real";
    std::filesystem::create_directories(scratch / "alumno");
    // 300000 bytes against a limit of 256K, which is 262144.
    write_file(scratch / "alumno/f.bin", sample_bytes(300000, 4));
    ServerProcess server({"-d", store, "-m", "256K", "f.bin"});
    ASSERT_NE(server.port(), 0) << server.report();
    // The identifier arrives on standard input, while the password has to be typed on the
    // terminal; A1 is new in this store, so it is a new password.
    ClientProcess client(
        {"-p", server.port_text(), "-s", "127.0.0.1"},
        {.stdin_data = "A1\n", .use_terminal = true, .working_directory = scratch / "alumno"});
    ASSERT_TRUE(type_new_password(&client, "clave1"));
    ClientResult result = client.wait();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("El fichero f.bin es mayor de lo que admite el servidor (262144 "
                              "bytes como mucho)"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(folder_names(store + "/A1"), Names{});

    // In turn: a limit of nothing, an unknown unit, a negative number and a unit without a number.
    // Each must stop the server at its start rather than fall back on some default.
    for (const char* bad : {"0", "1X", "-5", "K"}) {
        ServerProcess refused({"-d", store, "-m", bad, "f.bin"});
        EXPECT_EQ(refused.wait_exit(), 1) << bad;
        EXPECT_NE(refused.report().find(std::string("valor no valido para -m: \"") + bad + "\""),
                  std::string::npos)
            << refused.report();
    }
}

// Signs in as identifier and reads what the server says until it asks for a file or ends.
// Returns the command it stopped at (OP_SEND_FILE, or 0 when it ended), with its text in text.
unsigned char first_request(int port, const std::string& identifier, std::string* text,
                            const char* source = nullptr) {
    // A source, when given, is the local address to connect from, so that one machine can appear
    // as several. The session ends when this function returns, so the identifier may be registered
    // but nothing is handed in.
    WireClient client(port, source);
    client.sign_in(identifier, "clave1");
    unsigned char next = client.next_command();
    *text = client.text;
    return next;
}

TEST(SubmissionTest, AnIdentifierOverAQuotaTheStaffLoweredIsToldSoBeforeAnyFileIsAskedFor) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    {
        ServerProcess server({"-d", store, "-q", "100", "f.bin"});
        ASSERT_NE(server.port(), 0) << server.report();
        ASSERT_NE(submit(server.port(), "A1", {std::string(60, 'a')}), "");
    }
    // Taken after the server of the first block has gone, as the exact state that the refused
    // sessions must preserve.
    auto before = tree_of(store + "/A1");
    // A1 holds 60 bytes. At 60 the quota is exactly full and at 50 it is already exceeded; in both
    // cases the session must be refused.
    for (const char* quota : {"60", "50"}) {
        ServerProcess server({"-d", store, "-q", quota, "f.bin"});
        ASSERT_NE(server.port(), 0) << server.report();
        std::string text;
        EXPECT_EQ(first_request(server.port(), "A1", &text), 0) << "a file was asked for";
        EXPECT_NE(text.find(std::string("no cabe en el espacio de su identificador (") + quota +
                            " bytes en todas sus versiones), que ya esta lleno"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(server.wait_report("rechazada: el identificador ya ocupa todo su espacio"));
        // The refusal must come before a staging folder is even created, not only before it is
        // committed.
        EXPECT_EQ(server.report().find(".staging-"), std::string::npos) << server.report();
        EXPECT_EQ(tree_of(store + "/A1"), before) << quota;
    }
}

TEST(SubmissionTest, WithoutARosterOneAddressMakesOnlySoManyNewIdentifiersAnHour) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    // With -u 2, one address may bring in two new identifiers; A1 and A2 use them up, and A3 is
    // the first one over.
    ServerProcess server({"-d", store, "-u", "2", "f.bin"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"uno\n"}), "");
    ASSERT_NE(submit(server.port(), "A2", {"dos\n"}), "");
    std::string text;
    EXPECT_EQ(first_request(server.port(), "A3", &text), 0);
    EXPECT_NE(text.find("Hay demasiados identificadores nuevos desde su direccion; intentelo mas "
                        "tarde."),
              std::string::npos)
        << text;
    EXPECT_TRUE(server.wait_report("demasiados identificadores nuevos desde 127.0.0.1"));
    // The refused identifier must leave no password file, or it would count as a returning one at
    // its next try.
    EXPECT_FALSE(std::filesystem::exists(store + "/.claves/A3"));
    // A returning identifier from the same address is served, and so is another address.
    EXPECT_EQ(first_request(server.port(), "A1", &text), OP_SEND_FILE) << text;
    for (const char* other : {"127.0.0.2", "127.0.0.3"})
        EXPECT_EQ(first_request(server.port(), std::string("B") + other[8], &text, other),
                  OP_SEND_FILE)
            << other << ": " << text;

    // With a roster, the roster is the bound.
    const std::string listed = scratch / "store-roster";
    write_file(scratch / "lista", "A1\nA2\nA3\n");
    // The limit of one new identifier would stop A2 and A3 if it still applied; with a roster all
    // three are served from the same address.
    ServerProcess course({"-d", listed, "-u", "1", "-r", scratch / "lista", "--libre", "f.bin"});
    ASSERT_NE(course.port(), 0) << course.report();
    for (const char* identifier : {"A1", "A2", "A3"})
        EXPECT_EQ(first_request(course.port(), identifier, &text), OP_SEND_FILE) << text;
}

TEST(SubmissionTest, BelowTheFreeSpaceFloorNothingNewIsRegisteredOrStagedAndVersionsStay) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    {
        ServerProcess server({"-d", store, "f.bin"});
        ASSERT_NE(server.port(), 0) << server.report();
        ASSERT_NE(submit(server.port(), "A1", {"primera\n"}), "");
    }
    // Holds the version and the hash of A1, made by a server without a floor, to compare the whole
    // store with later.
    auto before = tree_of(store);
    // Nothing but a whole file system left free would do: none is that empty.
    for (const char* floor : {"100%", "1000000G"}) {
        ServerProcess server({"-d", store, "-s", floor, "f.bin"});
        ASSERT_NE(server.port(), 0) << server.report();
        // A new identifier and a returning one: both are refused, and since the tree must stay the
        // same, B2 must not gain a password file either.
        for (const char* identifier : {"B2", "A1"}) {
            std::string text;
            EXPECT_EQ(first_request(server.port(), identifier, &text), 0) << identifier;
            EXPECT_NE(text.find("El servidor no tiene espacio libre para mas entregas ahora. No "
                                "se ha guardado nada; intentelo mas tarde."),
                      std::string::npos)
                << identifier << ": " << text;
        }
        EXPECT_TRUE(server.wait_report("(-s): no se acepta nada nuevo"));
        EXPECT_EQ(tree_of(store), before) << floor;
    }
    // A share above 100% can never be met, so it is an error at start-up, whereas 100% is a valid
    // value.
    ServerProcess wrong({"-d", store, "-s", "101%", "f.bin"});
    EXPECT_EQ(wrong.wait_exit(), 1);
    EXPECT_NE(wrong.report().find("valor no valido para -s: \"101%\""), std::string::npos)
        << wrong.report();
}

TEST(SubmissionTest, AFullFileSystemDuringACommitShowsNothingPartialAndTheServerServesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root, and this test runs as uid "
                     << geteuid();
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    std::filesystem::create_directories(store);
    // The mode is needed: a tmpfs is by default writable by everybody, and the server refuses to
    // start on such a folder.
    if (mount("tmpfs", store.c_str(), "tmpfs", 0, "size=256k,mode=0750") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << store << ": " << strerror(errno);
    // Destruction runs in reverse order: first the server declared below stops, then this
    // unmounts, and last the scratch folder is removed. The lazy unmount works even while
    // something still holds the file system. Declared elsewhere, the clean-up could meet a live
    // mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{store};

    // No free space kept (-s 0): the file system itself runs out.
    ServerProcess server({"-d", store, "-s", "0", "grande.bin"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"la primera\n"}), "");
    // Files that fill the file system to within a few pages of its end, so that the upload, or
    // the manifest written at the commit, finds no room: in every case nothing new is visible.
    int failed_at_commit = 0, failed = 0;
    // Nine attempts, from a file 4096 bytes larger than the free space to one that leaves 12288
    // bytes free. The large ones fail at the upload; those with a little room to spare get through
    // it and can fail at the manifest or the folder entries of the commit.
    for (long margin = -4096; margin <= 3 * 4096; margin += 2048) {
        // Measured again for each attempt, because what the earlier ones left decides how much
        // room there is.
        struct statvfs room {};
        ASSERT_EQ(statvfs(store.c_str(), &room), 0);
        long size = static_cast<long>(room.f_bavail * room.f_frsize) - margin;
        ASSERT_GT(size, 0);
        // Taken before the session begins, to be compared only if the attempt fails.
        Names before = folder_names(store + "/A1");
        WireClient client(server.port());
        client.sign_in("A1", "clave1");
        ASSERT_EQ(client.next_command(), OP_SEND_FILE);
        client.upload(sample_bytes(static_cast<size_t>(size), 5));
        unsigned char next = client.next_command();
        if (next == OP_READ_LINE) {
            // The upload went through; answering the comment starts the commit, whose outcome is
            // the next command: OP_REDIRECT_OUTPUT for a receipt, 0 for a failure.
            client.answer(OP_READ_LINE, "");
            next = client.next_command();
        }
        if (next == OP_REDIRECT_OUTPUT) {
            // Committed whole: keep the room for the next attempt by dropping that version.
            EXPECT_EQ(client.next_command(), OP_RESTORE_OUTPUT);
            EXPECT_EQ(client.next_command(), OP_CLOSE);
            EXPECT_TRUE(every_version_whole(store));
            // Read before the removal, since ultima is the only thing here that tells the number
            // of the new version. The link is then put back on 0001, so that the store is as it
            // was before the attempt and does not dangle.
            std::string latest = link_target(store + "/A1/ultima");
            std::filesystem::remove_all(store + "/A1/" + latest);
            ASSERT_EQ(unlink((store + "/A1/ultima").c_str()), 0);
            ASSERT_EQ(symlink("0001", (store + "/A1/ultima").c_str()), 0);
            continue;
        }
        ++failed;
        EXPECT_EQ(next, 0) << "no close command after a failure";
        // A file announced larger than the free space is refused before it is created.
        EXPECT_TRUE(client.text.find("no ha podido guardar") != std::string::npos ||
                    client.text.find("no tiene espacio libre para el fichero") != std::string::npos)
            << client.text;
        // The text stops short of its last letter to match both "no guardado", said of a file, and
        // "no guardada", said of the whole hand-in.
        EXPECT_TRUE(server.wait_report("no guardad")) << server.report();
        if (server.report().find("entrega no guardada") != std::string::npos)
            ++failed_at_commit;
        EXPECT_EQ(folder_names(store + "/A1"), before) << "margin " << margin;
        EXPECT_TRUE(every_version_whole(store)) << "margin " << margin;
    }
    // These two checks keep the test honest: without them it would pass even if every file had
    // fitted, or if none had got as far as the commit.
    EXPECT_GT(failed, 0) << "the file system never filled up";
    EXPECT_GT(failed_at_commit, 0) << "no attempt failed at the commit itself\n" << server.report();
    // Room again: the next student hands in.
    ASSERT_NE(submit(server.port(), "B2", {"cabe\n"}), "");
    EXPECT_EQ(read_file(store + "/B2/0001/grande.bin"), "cabe\n");
    EXPECT_TRUE(every_version_whole(store));
}

// The four identifiers cover the kinds of row: A1 with two versions, B2 with empty files, C3
// registered without a version, and D4 on the roster but never seen.
TEST(SubmissionTest, ListingShowsEachIdentifiersLatestVersionTabSeparated) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    write_file(scratch / "lista.txt", "A1\nB2\nC3\nD4\n");
    {
        ServerProcess server(
            {"-d", store, "-r", scratch / "lista.txt", "--libre", "a.txt", "b.txt"});
        ASSERT_NE(server.port(), 0) << server.report();
        ASSERT_NE(submit(server.port(), "A1", {"uno\n", ""}, "primera"), "");
        // This is the version that must be listed: 4 + 5 bytes make the 9 of its row. The tab in
        // the comment would split the row into one more column if it were printed as such; it is
        // expected as \x09.
        ASSERT_NE(submit(server.port(), "A1", {"dos\n", "12345"}, "con\ttab y \xc3\xb1"), "");
        ASSERT_NE(submit(server.port(), "B2", {"", ""}), "");
        WireClient registered_only(server.port());
        registered_only.sign_in("C3", "clave1");
        EXPECT_EQ(registered_only.next_command(), OP_SEND_FILE);
        registered_only.hang_up();
        // Makes sure that the server has finished with C3 before the block ends it, so that the
        // listing meets no session halfway.
        ASSERT_TRUE(server.wait_report("a.txt: no guardado"));
    }
    // The course now also asks for c.txt, which no version holds.
    ClientResult printed = run_server_command(
        {"-d", store, "-r", scratch / "lista.txt", "--lista", "a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(printed.status, 0);
    // The time of a commit cannot be foreseen, so it is taken from the record that ultima leads
    // to. The 7 is the length of "fecha: ".
    auto time_of = [&](const std::string& identifier) {
        std::string record = read_file(store + "/" + identifier + "/ultima/entrega.txt");
        size_t start = record.find("fecha: ") + 7;
        return record.substr(start, record.find('\n', start) - start);
    };
    // Every row has the twelve columns of the header: an empty one keeps its tab, so the rows of
    // C3 and D4 are an identifier and eleven tabs. The state names the file that is now asked for
    // and that the version lacks.
    EXPECT_EQ(printed.out,
              "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tminutos_tarde\t"
              "prorroga\testado\tcomprobacion\tsegundos_comprobacion\tcomentario\n"
              "A1\t0002\t" +
                  time_of("A1") +
                  "\t2\t9\tno\t0\tno\tincompleta: c.txt\t\t\tcon\\x09tab y \xc3\xb1\n"
                  "B2\t0001\t" +
                  time_of("B2") +
                  "\t2\t0\tno\t0\tno\tincompleta: c.txt\t\t\t\n"
                  "C3\t\t\t\t\t\t\t\t\t\t\t\n"
                  "D4\t\t\t\t\t\t\t\t\t\t\t\n");
    // Without a roster and with the files in another order, the same version is complete: what
    // matters is which files are asked for, not their order.
    ClientResult same = run_server_command({"-d", store, "--lista", "b.txt", "a.txt"});
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.out.find("\t2\t9\tno\t0\tno\tcompleta\t"), std::string::npos) << same.out;
    // Listing must not create the folder it is asked to read; a missing one is an error with
    // status 1.
    ServerProcess bad({"-d", scratch / "no-existe", "--lista"});
    EXPECT_EQ(bad.wait_exit(), 1);
    EXPECT_NE(bad.report().find("No se puede leer la carpeta"), std::string::npos);
}

// Both sessions find the identifier unregistered and each brings a password of its own. Twenty
// rounds give the race many chances to go wrong; the files are inspected only after all of them.
TEST(SubmissionTest, TwoSessionsRegisteringOneIdentifierAtOnceEndWithOnePasswordBothKnow) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    // Each round's two sessions count as two new identifiers of 127.0.0.1 until one registers.
    ServerProcess server({"-d", store, "-u", "100", "x.c"});
    ASSERT_NE(server.port(), 0) << server.report();
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string identifier = "R" + std::to_string(round);
        const std::string passwords[2] = {"claveU" + std::to_string(round), "claveDos"};
        // Both ports are the same, so the race here is between two sessions of one server. The
        // round counts as good when the result is not negative.
        EXPECT_GE(register_at_once(server.port(), server.port(), identifier, passwords), 0);
    }
    for (int round = 0; round < ROUNDS; ++round) {
        // A finished hash starts with "$"; an empty file would give npos here and fail.
        EXPECT_EQ(read_file(store + "/.claves/R" + std::to_string(round)).rfind("$", 0), 0u);
    }
    EXPECT_EQ(hashed_identifiers(store).size(), static_cast<size_t>(ROUNDS))
        << "one hash per identifier, no unfinished one";
}

// Two sessions reach the comment together in each round, so both uploads are staged at once for
// the same identifier before either commits. With -k 3 pruning runs during the race as well.
TEST(SubmissionTest, SessionsOfOneIdentifierCommittingAtOnceGetVersionsOfTheirOwn) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    ServerProcess server({"-d", store, "-k", "3", "x.c"});
    ASSERT_NE(server.port(), 0) << server.report();
    ASSERT_NE(submit(server.port(), "A1", {"primera\n"}), "");
    constexpr int ROUNDS = 10;
    for (int round = 0; round < ROUNDS; ++round) {
        WireClient first(server.port()), second(server.port());
        WireClient* clients[2] = {&first, &second};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(clients[i]->sign_in("A1", "clave1"), OP_PASSWORD);
            ASSERT_EQ(clients[i]->next_command(), OP_SEND_FILE);
            clients[i]->upload("ronda " + std::to_string(round) + " sesion " + std::to_string(i));
            ASSERT_EQ(clients[i]->next_command(), OP_READ_LINE);
        }
        // Both comments leave together: the two commits race for the next number.
        first.answer(OP_READ_LINE, "");
        second.answer(OP_READ_LINE, "");
        std::string receipts[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(clients[i]->next_command(), OP_REDIRECT_OUTPUT);
            // Cleared between the two commands, so that what gathers up to OP_RESTORE_OUTPUT is
            // the receipt alone, without the welcome and the prompts.
            clients[i]->text.clear();
            ASSERT_EQ(clients[i]->next_command(), OP_RESTORE_OUTPUT);
            receipts[i] = clients[i]->text;
            EXPECT_EQ(clients[i]->next_command(), OP_CLOSE);
        }
        // 13 characters are "Version: " and its four digits, as in "Version: 0002". If two commits
        // had taken the same number, both receipts would show it.
        EXPECT_NE(receipts[0].substr(receipts[0].find("Version: "), 13),
                  receipts[1].substr(receipts[1].find("Version: "), 13))
            << receipts[0] << receipts[1];
    }
    // 1 + 2 × ROUNDS versions were committed; the newest three are kept, each whole.
    const std::string last = std::to_string(1 + 2 * ROUNDS);
    EXPECT_EQ(folder_names(store + "/A1"),
              (Names{"00" + std::to_string(2 * ROUNDS - 1), "00" + std::to_string(2 * ROUNDS),
                     "00" + last, "ultima"}));
    EXPECT_EQ(link_target(store + "/A1/ultima"), "00" + last);
    EXPECT_TRUE(every_version_whole(store));
}
