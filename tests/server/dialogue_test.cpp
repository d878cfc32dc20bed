// The whole submission dialogue: the real client against the server, passwords typed
// at a pseudo-terminal, first with the other lines from a pipe, then all at the terminal.
// Each submission becomes a version of its own, which sha256sum verifies.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"

#include <filesystem>
#include <gtest/gtest.h>

// One student submits twice to the same server. The first session sets the password and leaves
// version 0001; the second must recognise the student, show what is stored, ask for the password
// once and add version 0002 without touching the first.
TEST(DialogueTest, WholeSubmissionThenASecondSessionAsksForThePassword) {
    ScratchFolder scratch;
    std::filesystem::create_directories(scratch / "alumno/notas");
    std::string program;
    // Each line carries its own number, so a block lost, repeated or moved on the way would show
    // in the comparison. The text comes to 300 * 22 + 2 * 790 = 8180 bytes, where 790 is the count
    // of digits in the numbers 0 to 299.
    for (int line = 0; line < 300; ++line)
        program +=
            "\tmovl $" + std::to_string(line) + ", %eax\t# paso " + std::to_string(line) + "\n";
    const std::string memo = "Memoria de la practica.\nSin acentos, con \t tabuladores.\n";
    write_file(scratch / "alumno/tarea.s", program);
    write_file(scratch / "alumno/notas/memo.txt", memo);
    // The second file is asked for by its path in the student's folder, but it is stored and
    // listed on the receipt by its last part, memo.txt.
    ServerProcess server({"-d", scratch / "entregas", "tarea.s", "notas/memo.txt"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::vector<std::string> args = {"-p", server.port_text(), "-s", "127.0.0.1"};
    // Eight characters long: above the minimum of 6 and within the 8 that count, as the server's
    // own text says.
    const std::string password = "Secre7o!";
    const std::string welcome = "\n*** Servidor de entregas de Ondrevia ***\n"
                                "Esta entrega consta de 2 fichero(s): tarea.s notas/memo.txt\n"
                                "Se recogeran de la carpeta desde la que ha arrancado el "
                                "cliente.\n\n";

    {
        // The three piped lines answer the identifier, the comment and the receipt's file name.
        ClientProcess client(args, {.stdin_data = "20417\nMuy interesante\nrecibo.txt\n",
                                    .use_terminal = true,
                                    .working_directory = scratch / "alumno"});
        // A terminal shows each newline as "\r\n", so texts awaited there are written that way,
        // while the piped output below has plain "\n".
        ASSERT_TRUE(client.wait_terminal("Se va a establecer password.\r\nPassword: "));
        client.type(password + "\n");
        ASSERT_TRUE(client.wait_terminal("Repita el password tecleado anteriormente: "));
        client.type(password + "\n");
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        // The whole output is compared, so any change to the server's wording or order shows here.
        // Prompts run straight into the next message because piped answers are not echoed, and the
        // password prompts are missing because they go to the terminal.
        EXPECT_EQ(result.out,
                  welcome +
                      "Introduzca su identificador (Num. matricula): "
                      "Es la primera vez que entrega con el identificador 20417.\n"
                      "El password debe tener al menos 6 caracteres; solo cuentan los 8 "
                      "primeros.\n"
                      "Password establecido. Lo necesitara en las proximas entregas.\n"
                      "Recogiendo el fichero tarea.s ... recibido (" +
                      std::to_string(program.size()) +
                      " bytes).\n"
                      "Recogiendo el fichero notas/memo.txt ... recibido (" +
                      std::to_string(memo.size()) +
                      " bytes).\n"
                      "\nPuede dejar un comentario para el profesor (una linea; ENTER si no "
                      "quiere): "
                      "\nEntrega registrada como version 0001.\n"
                      "\nPuede guardar un justificante de esta entrega en un fichero.\n"
                      "La salida sera redirigida a un fichero.\n"
                      "Nombre del fichero (ENTER para salida por pantalla) ?? "
                      "\nHasta la proxima.\n"
                      "Cerrando la conexion\n");
        EXPECT_EQ(result.terminal.find(password), std::string::npos) << "no echo";
    }
    std::string receipt = read_file(scratch / "alumno/recibo.txt");
    const std::string first = scratch / "entregas/20417/0001";
    // The check stops at "Fecha: " because the time of the submission cannot be known beforehand.
    // The next one likewise stops before the value of the signature.
    EXPECT_EQ(receipt.rfind("------------- JUSTIFICANTE DE ENTREGA -------------\n"
                            "Asignatura: (sin titulo)\nIdentificador: 20417\nVersion: 0001\n"
                            "Fecha: ",
                            0),
              0u)
        << receipt;
    // The digest lines have the form that sha256sum -c reads: the digest, two spaces and the name.
    // They are computed here from the student's own files, so they also tie the receipt to what
    // was sent.
    EXPECT_NE(receipt.find("\nComentario: Muy interesante\nFicheros recibidos (nombre: bytes):\n"
                           "  tarea.s: " +
                           std::to_string(program.size()) +
                           "\n  memo.txt: " + std::to_string(memo.size()) +
                           "\nSus resumenes SHA-256, que sha256sum -c comprueba con sus "
                           "ficheros:\n" +
                           sha256_of_file(scratch / "alumno/tarea.s") + "  tarea.s\n" +
                           sha256_of_file(scratch / "alumno/notas/memo.txt") +
                           "  memo.txt\nFirma del servidor: "),
              std::string::npos)
        << receipt;
    EXPECT_EQ(read_file(first + "/tarea.s"), program);
    EXPECT_EQ(read_file(first + "/memo.txt"), memo);
    EXPECT_TRUE(sums_verify(first));
    EXPECT_EQ(link_target(scratch / "entregas/20417/ultima"), "0001");
    // The server is another process and may write its line after the client has ended, so the
    // report is awaited and not read once.
    EXPECT_TRUE(server.wait_report(" 20417: entrega completa: 2 fichero(s)"));

    // The same student again, everything at the terminal; the receipt stays on the screen.
    write_file(scratch / "alumno/tarea.s", program + "\tret\n");
    {
        // Input and output are both on the terminal now, so the checks look at what the terminal
        // showed and each answer waits for its prompt.
        ClientProcess client(args, {.use_terminal = true,
                                    .stdio_on_terminal = true,
                                    .working_directory = scratch / "alumno"});
        ASSERT_TRUE(client.wait_terminal("Introduzca su identificador (Num. matricula): "));
        client.type("20417\n");
        ASSERT_TRUE(client.wait_terminal("Password: "));
        // Checked between the prompt and the typing, when echo has to be off already for the
        // password to stay hidden.
        EXPECT_FALSE(client.terminal_echoes());
        client.type(password + "\n");
        ASSERT_TRUE(client.wait_terminal("Password correcto."));
        // What is on file, before the upload.
        ASSERT_TRUE(client.wait_terminal("Su ultima entrega guardada es la version 0001, del "));
        // These are the sizes stored with version 0001. The student's tarea.s has since grown by
        // the 5 bytes of "\tret\n", so the server must show 8180 here and not 8185.
        ASSERT_TRUE(client.wait_terminal("  tarea.s: " + std::to_string(program.size()) +
                                         " bytes\r\n  memo.txt: " + std::to_string(memo.size()) +
                                         " bytes\r\n"));
        // Awaited before the first "Recogiendo", so the student can still leave at this point
        // without storing anything.
        ASSERT_TRUE(client.wait_terminal("puede terminar ahora con Ctrl-C: no se guardara nada."));
        ASSERT_TRUE(client.wait_terminal("Recogiendo el fichero tarea.s"));
        ASSERT_TRUE(client.wait_terminal("(una linea; ENTER si no quiere): "));
        client.type("\n");
        ASSERT_TRUE(client.wait_terminal("(ENTER para salida por pantalla) ?? "));
        // An empty name sends the receipt to the screen, where the next lines look for it.
        client.type("\n");
        ASSERT_TRUE(client.wait_terminal("JUSTIFICANTE DE ENTREGA"));
        ASSERT_TRUE(client.wait_terminal("Version: 0002"));
        ASSERT_TRUE(client.wait_terminal("Comentario: (ninguno)"));
        // The digest is taken from the changed file, so a receipt that repeated the first
        // version's would fail.
        ASSERT_TRUE(client.wait_terminal(sha256_of_file(scratch / "alumno/tarea.s")));
        ASSERT_TRUE(client.wait_terminal("Cerrando la conexion"));
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, 0) << result.terminal;
        EXPECT_EQ(result.terminal.find("Se va a establecer password"), std::string::npos);
        EXPECT_EQ(result.terminal.find(password), std::string::npos) << "no echo";
    }
    const std::string second = scratch / "entregas/20417/0002";
    EXPECT_EQ(read_file(second + "/tarea.s"), program + "\tret\n");
    // The memo did not change between sessions, yet the new version holds its own copy, which
    // makes each version complete in itself.
    EXPECT_EQ(read_file(second + "/memo.txt"), memo);
    EXPECT_EQ(read_file(first + "/tarea.s"), program) << "the first version stays as it was";
    EXPECT_TRUE(sums_verify(first));
    EXPECT_TRUE(sums_verify(second));
    EXPECT_EQ(link_target(scratch / "entregas/20417/ultima"), "0002");
    // The exact list also shows that no temporary entry stays behind next to the two versions and
    // the link.
    EXPECT_EQ(folder_names(scratch / "entregas/20417"),
              (std::vector<std::string>{"0001", "0002", "ultima"}));
    EXPECT_TRUE(server.wait_report(" 20417: password correcto"));
    EXPECT_TRUE(server.wait_report(" 20417: sin comentario"));
    EXPECT_TRUE(server.wait_report(" 20417: entrega completa: 2 fichero(s)"));
    // Neither session may leave the password in the server's report, whether when it was set or
    // when it was checked.
    EXPECT_EQ(server.report().find(password), std::string::npos);
}

// Each way of ending is checked from both sides: the status and text that the client gives, and
// the line that the server reports.
TEST(DialogueTest, OnlyACompleteSubmissionEndsWithStatusZero) {
    ScratchFolder scratch;
    std::filesystem::create_directories(scratch / "alumno");
    write_file(scratch / "alumno/tarea.s", "nop\n");
    ServerProcess server({"-d", scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const std::vector<std::string> args = {"-p", server.port_text(), "-s", "127.0.0.1"};
    struct Case {
        const char* name;
        std::string identifier;
        std::vector<std::string> passwords; // typed at the terminal, in order
        bool remove_file;                   // the file is gone when the server asks for it
        int status;
        const char* shown;
        const char* reported;
    };
    // The order matters. The first case sets the password of J9 that the later ones meet, and the
    // last removes the file, which is not put back. "a b" has no passwords because it is refused
    // before the prompt, and its report line names no identifier for the same reason.
    const Case cases[] = {
        {"complete",
         "J9",
         {"claveJ", "claveJ"},
         false,
         0,
         "Entrega registrada",
         " J9: fin de la sesion: entregada"},
        {"an identifier that cannot be one",
         "a b",
         {},
         false,
         1,
         "Identificador no valido",
         ": fin de la sesion: rechazada"},
        {"a wrong password",
         "J9",
         {"otraJ"},
         false,
         1,
         "Password incorrecto.",
         " J9: fin de la sesion: rechazada"},
        {"the file is missing",
         "J9",
         {"claveJ"},
         true,
         1,
         "Recogiendo el fichero tarea.s",
         " J9: tarea.s: no guardado (el cliente cerro la conexion sin enviarlo)"},
    };
    for (const Case& c : cases) {
        if (c.remove_file)
            std::filesystem::remove(scratch / "alumno/tarea.s");
        // The two empty lines mean no comment and a receipt on the screen. A session that is
        // refused ends before they are needed.
        ClientProcess client(args, {.stdin_data = c.identifier + "\n\n\n",
                                    .use_terminal = true,
                                    .working_directory = scratch / "alumno"});
        // Only the first case types two passwords, since J9 is new then. Afterwards J9 is known
        // and a single prompt appears.
        for (size_t i = 0; i < c.passwords.size(); ++i) {
            // The second entry of a new password is its repetition.
            ASSERT_TRUE(client.wait_terminal(i == 0 ? "Password: " : "anteriormente: ")) << c.name;
            client.type(c.passwords[i] + "\n");
        }
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out << result.err;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << c.name << ": " << result.out;
        // Compares two truth values: the closing text must be there when the expected status is 0
        // and missing when it is 1.
        EXPECT_EQ(result.out.find("Cerrando la conexion") != std::string::npos, c.status == 0)
            << c.name << ": the close command comes only after a whole submission";
        EXPECT_TRUE(server.wait_report(c.reported)) << c.name << ": " << server.report();
    }
}
