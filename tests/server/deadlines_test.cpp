// A course's week as the real client sees it: the due date, the late window up to the cutoff,
// a student's extension, identifiers typed in another letter case, the roster and extensions
// read again at SIGHUP while a session runs, and --comprobar. Dates are set in the past or the
// future around the moment of the test; nothing waits for the clock.
#include "server/local_time.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using Names = std::vector<std::string>;

// Dates in these tests are time_t values built by adding and subtracting seconds, which is what
// time_t counts on POSIX. iso_time turns them into text wherever an option, a file or an expected
// message needs one.
constexpr time_t HOUR = 3600;
constexpr time_t DAY = 24 * HOUR;

// Returns the arguments that point the client at server.
std::vector<std::string> client_args(const ServerProcess& server) {
    // The port is read from the running server, so this needs a server that has started; the tests
    // assert a nonzero port before they come here.
    return {"-p", server.port_text(), "-s", "127.0.0.1"};
}

// Hands in the files of folder as identifier, a new one whose password is typed twice at the
// terminal when signs_in is set; the receipt goes to recibo.txt there. Returns what the client
// did.
ClientResult hand_in(const ServerProcess& server, const std::string& folder,
                     const std::string& identifier, bool signs_in = true) {
    // The pipe answers three prompts in order: the identifier, an empty line for no comment, and
    // the receipt's file name. For A1 that is "A1\n\nrecibo.txt\n". The passwords are not among
    // them because the client asks for those at the terminal. The working directory is where the
    // client finds tarea.c and where the receipt is written.
    ClientProcess client(client_args(server), {.stdin_data = identifier + "\n\nrecibo.txt\n",
                                               .use_terminal = true,
                                               .working_directory = folder});
    // Pass false when the server is to refuse the session before the password prompt, since
    // waiting for a prompt that never comes would fail the test. With true, the identifier must
    // have no password in the store yet: the repetition prompt belongs to setting a new one. The
    // checks are EXPECT because gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    if (signs_in) {
        EXPECT_TRUE(client.wait_terminal("Password: ")) << identifier;
        client.type("clave1\n");
        EXPECT_TRUE(client.wait_terminal("anteriormente: ")) << identifier;
        client.type("clave1\n");
    }
    return client.wait();
}

// Returns the value of key in the entrega.txt text record, or "(none)".
std::string record_value(const std::string& record, const std::string& key) {
    // The newline in front ties the key to the start of a line, so "plazo" does not match inside
    // "fuera de plazo: ". It also means that a key on the record's very first line is not found;
    // the identifier there is checked separately as a prefix.
    size_t start = record.find("\n" + key + ": ");
    if (start == std::string::npos)
        return "(none)";
    // Skips the newline, the key, the colon and the space: for "plazo" that is 5 + 3 = 8
    // characters.
    start += key.size() + 3;
    // If the value's line has no newline at its end, find gives npos and the count becomes huge,
    // which substr cuts down to the rest of the record.
    return record.substr(start, record.find('\n', start) - start);
}

// A student's folder with the course's one file.
std::string student_folder(const ScratchFolder& scratch) {
    // Creates the folder and is content if it already exists.
    std::filesystem::create_directories(scratch / "alumno");
    write_file(scratch / "alumno/tarea.c", "int main(void) { return 0; }\n");
    return scratch / "alumno";
}

// Expects that the client was told that nothing is accepted after cutoff and ended with status 1,
// the session closed without the close command.
void expect_closed(const ClientResult& result, time_t cutoff) {
    // The date is compared as text, so cutoff must be the same time_t whose iso_time form was
    // given to the server.
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("El plazo de entrega termino el " + iso_time(cutoff) +
                              ". No se admiten mas entregas."),
              std::string::npos)
        << result.out;
    // The client prints this text only when a submission went through to its end, so its absence
    // shows that the session was cut off before that.
    EXPECT_EQ(result.out.find("Cerrando la conexion"), std::string::npos) << result.out;
}

} // namespace

// One late submission is followed through each place that reports it: the server's start-up lines,
// the welcome, the warning before the upload, the confirmation, the stored record, the receipt,
// the server's report and the --lista output. The due date is two hours past and the cutoff a day
// ahead, so the session falls inside the window.
TEST(DeadlinesTest, InsideTheLateWindowAHandInIsAcceptedToldLateAndRecordedWithItsMinutes) {
    ScratchFolder scratch;
    const std::string store = scratch / "store", folder = student_folder(scratch);
    // Read before the server starts, and end is read after the client has finished. The moment at
    // which the server counts the delay lies between the two, which gives the bounds for the
    // minutes below.
    time_t start = time(nullptr);
    time_t due = start - 2 * HOUR, cutoff = start + DAY;
    ServerProcess server({"-d", store, "-f", iso_time(due), "-F", iso_time(cutoff), "tarea.c"});
    // A port of 0 means that the server is not listening, and nothing after this would make sense,
    // so the test stops here.
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_TRUE(server.wait_report("el curso tiene plazo hasta " + iso_time(due) +
                                   ", fuera de plazo hasta " + iso_time(cutoff)))
        << "the start-up line carries the dates with their offsets: " << server.report();
    // A due date already past only brings a warning; the server has started and goes on to accept
    // the submission below.
    EXPECT_TRUE(
        server.wait_report("aviso: el plazo de entrega (-f) ya ha pasado: " + iso_time(due)))
        << server.report();

    ClientResult late = hand_in(server, folder, "A1");
    time_t end = time(nullptr);
    EXPECT_EQ(late.status, 0) << late.out << late.err;
    const std::string record = read_file(store + "/A1/0001/entrega.txt");
    EXPECT_EQ(record_value(record, "fuera de plazo"), "si") << record;
    EXPECT_EQ(record_value(record, "plazo"), iso_time(due)) << record;
    EXPECT_EQ(record_value(record, "prorroga"), "no") << record;
    // Kept as text because the same figure must appear again in the client's output, the receipt,
    // the server's report and the listing.
    const std::string minutes = record_value(record, "minutos de retraso");
    // A missing key gives "(none)", which atol turns into 0, and that fails the lower bound.
    long counted = atol(minutes.c_str());
    // A started minute counts as a whole one, hence the 59 added before dividing. Here start - due
    // is 7200 seconds, and 7259 / 60 gives 120. If the session ended 5 seconds after start, the
    // upper bound would be 7264 / 60 = 121, so either figure would pass.
    EXPECT_GE(counted, (start - due + 59) / 60) << record;
    EXPECT_LE(counted, (end - due + 59) / 60) << record;

    EXPECT_NE(late.out.find("El plazo de entrega termino el " + iso_time(due) +
                            ".\nSe admiten entregas fuera de plazo hasta el " + iso_time(cutoff)),
              std::string::npos)
        << "the welcome names the course's dates: " << late.out;
    size_t warned = late.out.find("ENTREGA FUERA DE PLAZO: el plazo termino el " + iso_time(due));
    ASSERT_NE(warned, std::string::npos) << late.out;
    EXPECT_LT(warned, late.out.find("Recogiendo el fichero tarea.c"))
        << "told before the upload starts: " << late.out;
    // Built once and looked for in both the confirmation and the receipt, so the two must carry
    // the same sentence.
    const std::string told = "ENTREGA FUERA DE PLAZO: " + minutes +
                             " minuto(s) despues del plazo (" + iso_time(due) + ")";
    EXPECT_NE(late.out.find("Entrega registrada como version 0001.\n" + told), std::string::npos)
        << late.out;
    const std::string receipt = read_file(folder + "/recibo.txt");
    EXPECT_NE(receipt.find("Plazo: " + iso_time(due) + "\n" + told + "\n"), std::string::npos)
        << receipt;
    EXPECT_TRUE(server.wait_report(" A1: version 0001 guardada fuera de plazo: " + minutes +
                                   " minuto(s) tarde"));

    // A separate run of the server program reads the same store while the first server is still
    // up. The tab-separated fields looked for are late, minutes, extension and complete, and they
    // must agree with the record read above.
    ClientResult listed = run_server_command({"-d", store, "--lista", "tarea.c"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("\tsi\t" + minutes + "\tno\tcompleta\t"), std::string::npos)
        << listed.out;
}

// The course's cutoff passed a day ago and only B2 has a date of its own, an hour ahead. A first
// server without extensions turns the student away; a second one, with a roster and extensions,
// must tell apart a listed student without an extension, an unknown identifier and the extended
// student.
TEST(DeadlinesTest, AfterTheCutoffOnlyAStudentWithAnExtensionHandsInOnTimeWhateverTheCaseTyped) {
    ScratchFolder scratch;
    const std::string store = scratch / "store", folder = student_folder(scratch);
    time_t now = time(nullptr);
    time_t due = now - 2 * DAY, cutoff = now - DAY, own = now + HOUR;
    {
        // Without an extension, the welcome itself is refused.
        ServerProcess closed({"-d", store, "-f", iso_time(due), "-F", iso_time(cutoff), "tarea.c"});
        // This server lives only in the inner block, so its object is gone before the second
        // server is created on the same store.
        ASSERT_NE(closed.port(), 0) << closed.report();
        expect_closed(hand_in(closed, folder, "A1", false), cutoff);
    }
    write_file(scratch / "lista.txt", "A1\nB2\n");
    // The comment line and the blank line belong to the test: the server must start with them in
    // the file and still find B2's extension.
    write_file(scratch / "prorrogas.txt", "# Justificante medico\nB2 " + iso_time(own) + "\n\n");
    // First-come registration on the roster: these students have no enrolment codes.
    ServerProcess server({"-d", store, "-r", scratch / "lista.txt", "--libre", "-e",
                          scratch / "prorrogas.txt", "-f", iso_time(due), "-F", iso_time(cutoff),
                          "tarea.c"});
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_TRUE(server.wait_report("aviso: el final de las entregas fuera de plazo (-F) ya ha "
                                   "pasado: " +
                                   iso_time(cutoff)))
        << server.report();

    // A1 is on the roster but not in the extensions file, so the course's cutoff holds for it and
    // the session ends before any password is asked.
    expect_closed(hand_in(server, folder, "A1", false), cutoff);
    // Z9 is on neither list. It must be told about the roster, so that a mistyped identifier is
    // not mistaken for a missed deadline.
    ClientResult unknown = hand_in(server, folder, "Z9", false);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("Identificador no registrado en el curso: Z9. Compruebe que lo ha "
                               "escrito bien."),
              std::string::npos)
        << unknown.out;

    // The roster and the extension spell it B2; the student types b2.
    ClientResult extended = hand_in(server, folder, "b2");
    EXPECT_EQ(extended.status, 0) << extended.out << extended.err;
    EXPECT_NE(extended.out.find("Tiene una prorroga: su plazo de entrega termina el " +
                                iso_time(own) + "."),
              std::string::npos)
        << extended.out;
    // Both course dates are past, yet B2 is measured against its own date alone and must see no
    // late warning anywhere in the session.
    EXPECT_EQ(extended.out.find("FUERA DE PLAZO"), std::string::npos) << extended.out;
    // The exact list proves two things: the folder takes the roster's spelling, with no second one
    // called b2, and the refused A1 and Z9 left no folder behind.
    EXPECT_EQ(folder_names(store), (Names{".claves", "B2"}));
    const std::string record = read_file(store + "/B2/0001/entrega.txt");
    // rfind with position 0 can only match at the very start, so this is a prefix test. The
    // identifier is the record's first line, which record_value cannot find.
    EXPECT_EQ(record.rfind("identificador: B2\n", 0), 0u) << record;
    EXPECT_EQ(record_value(record, "fuera de plazo"), "no") << record;
    EXPECT_EQ(record_value(record, "prorroga"), "si") << record;
    // The date recorded is the extension's and not the course's, the same one that the receipt
    // shows with its "(prorroga)" mark.
    EXPECT_EQ(record_value(record, "plazo"), iso_time(own)) << record;
    EXPECT_NE(read_file(folder + "/recibo.txt").find("Plazo: " + iso_time(own) + " (prorroga)\n"),
              std::string::npos);
    EXPECT_TRUE(server.wait_report(" B2: identificador aceptado (con prorroga)"));
}

// Three moments are checked against one running server: a session begun before a reload, a new
// session after it, and sessions after a reload that was refused. The course itself is closed
// throughout, so whoever gets in does so through the extensions file.
TEST(DeadlinesTest, SighupReadsTheRosterAndExtensionsForNewSessionsAndKeepsThemWhenBroken) {
    ScratchFolder scratch;
    const std::string store = scratch / "store", folder = student_folder(scratch);
    time_t now = time(nullptr);
    time_t due = now - 2 * DAY, cutoff = now - DAY, own = now + HOUR;
    const std::string roster = scratch / "lista.txt", extensions = scratch / "prorrogas.txt";
    write_file(roster, "A1\n");
    write_file(extensions, "A1 " + iso_time(own) + "\n");
    ServerProcess server({"-d", store, "-r", roster, "--libre", "-e", extensions, "-f",
                          iso_time(due), "-F", iso_time(cutoff), "tarea.c"});
    ASSERT_NE(server.port(), 0) << server.report();

    // A session that has its settings before the reload and types its identifier after it.
    ClientProcess running(
        client_args(server),
        {.keep_stdin_open = true, .use_terminal = true, .working_directory = folder});
    // The prompt shows that the session has begun and is waiting for input. Changing the files
    // before this point could let the session start with the new roster and spoil the comparison.
    ASSERT_TRUE(running.wait_stdout("Introduzca su identificador"));
    write_file(roster, "A1\nC3\n");
    // A line with two dates gives a due date and then a cutoff. C3's due date is two days past and
    // its cutoff an hour ahead, so C3 is accepted but late, while A1, with one date, is on time.
    write_file(extensions,
               "A1 " + iso_time(own) + "\nC3 " + iso_time(due) + " " + iso_time(own) + "\n");
    // Both files are complete before the signal, as the server reads them again when it arrives.
    server.send_signal(SIGHUP);
    // The signal is handled in another process, so the report is awaited before C3 is typed;
    // otherwise the identifier could arrive before the reload and prove nothing. Each file now
    // names two students, A1 and C3.
    ASSERT_TRUE(server.wait_report("recarga: lista de alumnos " + roster +
                                   ": 2 identificador(es); prorrogas " + extensions +
                                   ": 2 alumno(s)"))
        << server.report();
    running.write_stdin("C3\n\n\n");
    running.close_stdin();
    ClientResult before = running.wait();
    EXPECT_EQ(before.status, 1) << "the running session keeps the roster it started with";
    EXPECT_NE(before.out.find("Identificador no registrado en el curso: C3."), std::string::npos)
        << before.out;

    // The identifier just refused in the older session is accepted in a new one, so the difference
    // comes from when each session started.
    ClientResult after = hand_in(server, folder, "C3");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("ENTREGA FUERA DE PLAZO: el plazo termino el " + iso_time(due)),
              std::string::npos)
        << "its extension's late window: " << after.out;
    EXPECT_EQ(record_value(read_file(store + "/C3/0001/entrega.txt"), "fuera de plazo"), "si");

    // A broken extensions file leaves both files' old settings in force, the roster's too.
    write_file(roster, "A1\nC3\nD4\n");
    write_file(extensions, "A1 " + iso_time(own) + "\nD4 manana\n");
    server.send_signal(SIGHUP);
    ASSERT_TRUE(server.wait_report("recarga rechazada: Fichero de prorrogas " + extensions +
                                   ", linea 2: fecha no valida: \"manana\""))
        << server.report();
    EXPECT_TRUE(server.wait_report("sigue en vigor la configuracion anterior"));
    // Had the new roster been adopted on its own, D4 would be known here.
    ClientResult unlisted = hand_in(server, folder, "D4", false);
    EXPECT_EQ(unlisted.status, 1);
    EXPECT_NE(unlisted.out.find("Identificador no registrado en el curso: D4."), std::string::npos)
        << unlisted.out;
    // Without its extension A1 would meet the course's cutoff of a day ago. It has not set a
    // password in this store before, so hand_in can sign it in as new.
    ClientResult kept = hand_in(server, folder, "A1");
    EXPECT_EQ(kept.status, 0) << "A1's extension stays: " << kept.out;
}

// The check is run first on a good configuration, without and then with its storage folder, and
// then on a table of bad ones. A real start closes the test, to show that it refuses what the
// check refuses.
TEST(DeadlinesTest, ComprobarSaysWhatTheServerWouldDoOrWhatIsWrongWithoutListening) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    time_t now = time(nullptr);
    // The dates lie one, two and three days ahead, so no warning about past dates applies. B2's
    // single date is later than the course's cutoff and brings no late window of its own.
    const std::string due = iso_time(now + DAY), cutoff = iso_time(now + 2 * DAY),
                      own = iso_time(now + 3 * DAY);
    write_file(scratch / "lista.txt", "A1\nB2\n");
    // Z9 has an extension but is not on the roster. That is a warning and not an error: the status
    // stays 0 and Z9 still counts among the 2 students reported.
    write_file(scratch / "prorrogas.txt", "B2 " + own + "\nZ9 " + own + "\n");
    // The arguments come in by value, so adding the option leaves the caller's list as it was and
    // good can be used twice.
    auto check = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "--comprobar");
        return run_server_command(args);
    };
    const std::vector<std::string> good = {"-d",  store,
                                           "-r",  scratch / "lista.txt",
                                           "-e",  scratch / "prorrogas.txt",
                                           "-f",  due,
                                           "-F",  cutoff,
                                           "-k",  "3",
                                           "a.c", "memoria.txt"};
    ClientResult fine = check(good);
    EXPECT_EQ(fine.status, 0) << fine.err;
    // A braced list in a range-based for needs elements of one type, hence the literals wrapped in
    // std::string beside the concatenated ones.
    for (const std::string& line :
         {"la carpeta de entregas " + store + " no existe: se creara al arrancar",
          std::string("escucharia en 127.0.0.1:7000"),
          std::string("se recogen 2 fichero(s): a.c memoria.txt"),
          "el curso tiene plazo hasta " + due + ", fuera de plazo hasta " + cutoff,
          std::string("se guardan sus 3 ultimas versiones"),
          "lista de alumnos " + scratch / "lista.txt" + ": 2 identificador(es); prorrogas " +
              scratch / "prorrogas.txt" + ": 2 alumno(s)",
          std::string("aviso: Z9 tiene prorroga pero no esta en la lista de alumnos"),
          "prorroga de B2: plazo hasta " + own + ", sin entregas fuera de plazo",
          std::string("configuracion correcta")})
        EXPECT_NE(fine.out.find(line), std::string::npos) << line << "\n" << fine.out;
    EXPECT_FALSE(std::filesystem::exists(store)) << "the check makes nothing";

    std::filesystem::create_directories(store);
    ClientResult existing = check(good);
    EXPECT_EQ(existing.status, 0) << existing.err;
    EXPECT_NE(existing.out.find("carpeta de entregas " + store + ": del usuario del servidor"),
              std::string::npos)
        << existing.out;
    EXPECT_EQ(folder_names(store), Names{}) << "not even the password folder is made";

    std::filesystem::create_directories(scratch / "abierta");
    // chmod sets the mode exactly, whereas the mode of a newly made folder is reduced by the
    // umask.
    chmod((scratch / "abierta").c_str(), 0777);
    write_file(scratch / "fichero", "");
    struct Bad {
        const char* what;
        std::string file;              // written to the extensions file
        std::vector<std::string> args; // replace the good ones
        std::string message;           // on standard error
    };
    // One path serves the whole table; the loop writes it anew before each check.
    const std::string ext = scratch / "prorrogas-mal.txt";
    // These arguments are valid in themselves, so in the cases that use them the error can only
    // come from the extensions file.
    const std::vector<std::string> dates = {"-f", due, "-F", cutoff, "a.c"};
    auto with_extensions = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-d", store, "-e", ext});
        return args;
    };
    const Bad bads[] = {
        {"a date that is none",
         "",
         {"-d", store, "-f", "2027-13-01T10:00", "a.c"},
         "valor no valido para -f: \"2027-13-01T10:00\""},
        {"a cutoff before the due date",
         "",
         {"-d", store, "-f", cutoff, "-F", due, "a.c"},
         "la fecha de -F es anterior a la de -f"},
        {"a cutoff without a due date", "", {"-d", store, "-F", cutoff, "a.c"}, "falta -f"},
        {"extensions without a due date",
         "B2 " + own + "\n",
         {"-d", store, "-e", ext, "a.c"},
         "las prorrogas (-e) cambian el plazo del curso: falta -f"},
        {"an extension's date that is none", "A1 " + own + "\nB2 el-lunes\n",
         with_extensions(dates), "Fichero de prorrogas " + ext + ", linea 2: fecha no valida"},
        {"an extension's cutoff before its date", "B2 " + own + " " + due + "\n",
         with_extensions(dates), "linea 1: la fecha limite " + due + " es anterior a la fecha"},
        {"an extension given twice", "B2 " + own + "\n\n# otra\nb2 " + own + "\n",
         with_extensions(dates), "linea 4: el identificador b2 ya tiene prorroga en la linea 1"},
        {"an extension's identifier that is none", "B-2 " + own + "\n", with_extensions(dates),
         "linea 1: identificador no valido: B-2"},
        {"an extension line with too much", "B2 " + own + " " + own + " mas\n",
         with_extensions(dates), "linea 1: se espera \"identificador fecha [fecha_limite]\""},
        {"an extension line with no date", "B2\n", with_extensions(dates),
         "linea 1: se espera \"identificador fecha [fecha_limite]\""},
        {"an extensions file missing",
         "",
         {"-d", store, "-e", scratch / "no-existe", "-f", due, "a.c"},
         "No se puede leer el fichero de prorrogas " + scratch / "no-existe"},
        {"a roster line that is no identifier",
         "",
         {"-d", store, "-r", ext, "a.c"},
         "Lista de alumnos " + ext + ", linea 1: identificador no valido"},
        {"a storage folder others may write",
         "",
         {"-d", scratch / "abierta", "a.c"},
         "la puede modificar otro usuario (modo 0777)"},
        {"a storage folder that is a file",
         "",
         {"-d", scratch / "fichero", "a.c"},
         "no se puede abrir la carpeta " + scratch / "fichero"},
        {"no files", "", {"-d", store}, "Uso: "},
    };
    for (const Bad& bad : bads) {
        // An empty file field stands for "no valido\n". Only the roster case reads that text, as
        // it passes ext to -r; the other entries with an empty field do not name ext in their
        // arguments.
        write_file(ext, bad.file.empty() ? "no valido\n" : bad.file);
        ClientResult result = check(bad.args);
        EXPECT_EQ(result.status, 1) << bad.what << ": " << result.out;
        // The reason must be on standard error, and the success line must be missing from standard
        // output.
        EXPECT_NE(result.err.find(bad.message), std::string::npos)
            << bad.what << ": " << result.err;
        EXPECT_EQ(result.out.find("configuracion correcta"), std::string::npos) << bad.what;
    }
    // A start refuses the same lines, with status 1, and listens on nothing.
    write_file(ext, "B2 " + own + "\nB2 " + own + "\n");
    ServerProcess refused(with_extensions(dates));
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(
        refused.report().find("Fichero de prorrogas " + ext +
                              ", linea 2: el identificador B2 ya tiene prorroga en la linea 1"),
        std::string::npos)
        << refused.report();
}
