// The course's check through the real client: its output and verdict shown to the student, and
// then, as -X says, the hand-in refused or recorded with the verdict, its time and its output
// beside the version.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/version_check.h"
#include "support/wire_client.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A check that says what it sees and ends with the status that the first line of tarea.s gives.
constexpr const char* CHECK_SCRIPT =
    "#!/bin/sh\n"
    "echo \"comprobando $ONDREVIA_IDENTIFICADOR de $ONDREVIA_TAREA en $(pwd):\" $(ls)\n"
    "exit $(head -n 1 tarea.s)\n";

// Writes the check's script into scratch, which the check's user (another than root's, when the
// tests run as root) may pass through. Returns its path.
std::string write_check(const ScratchFolder& scratch) {
    chmod(scratch.path().c_str(), 0755);
    std::string path = write_file(scratch / "comprobar.sh", CHECK_SCRIPT);
    chmod(path.c_str(), 0755);
    return path;
}

// Runs the real client from folder against port as a new identifier that sets a password.
ClientResult hand_in(int port, const std::string& folder, const std::string& identifier) {
    ClientProcess client({"-p", std::to_string(port), "-s", "127.0.0.1"},
                         {.stdin_data = identifier + "\ncomentario\n\n",
                          .use_terminal = true,
                          .working_directory = folder});
    type_new_password(&client, "Secre7o!");
    return client.wait();
}

} // namespace

TEST(CourseCheckTest, TheVerdictIsShownThenTheHandInIsRefusedOrRecordedAsTheServerSays) {
    ScratchFolder scratch;
    const std::string check = write_check(scratch);
    struct Case {
        const char* mode;
        const char* identifier;
        const char* status; // the first line of tarea.s: the check's exit status
        const char* verdict_line;
        const char* recorded; // entrega.txt's verdict, nullptr when nothing is stored
    };
    const Case cases[] = {
        {"avisar", "A1", "0", "Comprobacion superada (", "comprobacion: superada\n"},
        {"avisar", "A2", "3", "Comprobacion no superada (", "comprobacion: no superada\n"},
        {"rechazar", "R1", "0", "Comprobacion superada (", "comprobacion: superada\n"},
        {"rechazar", "R2", "3", "Comprobacion no superada (", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.identifier);
        const std::string store = scratch / (std::string("entregas-") + c.mode);
        const std::string folder = scratch / c.identifier;
        write_file(folder + "/tarea.s", std::string(c.status) + "\n");
        ServerProcess server({"-d", store, "-x", check, "-X", c.mode, "tarea.s"});
        ASSERT_NE(server.port(), 0) << server.report();
        ClientResult result = hand_in(server.port(), folder, c.identifier);
        const std::string shown =
            std::string("recibido (2 bytes).\n\nComprobando la entrega...\n") +
            "\n--- Resultado de la comprobacion ---\ncomprobando " + c.identifier +
            " de entregas-" + c.mode + " en /entrega: tarea.s\n--- Fin de la comprobacion ---\n" +
            c.verdict_line;
        EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;
        const std::string version = store + "/" + c.identifier + "/0001";
        if (c.recorded == nullptr) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.out.find("\n\a\aLa entrega no ha pasado la comprobacion y no se ha "
                                      "guardado. Corrijala y vuelva a entregar. Se cierra la "
                                      "conexion.\n"),
                      std::string::npos)
                << result.out;
            EXPECT_FALSE(std::filesystem::exists(version));
            EXPECT_TRUE(hidden_leftovers(store).empty());
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.out << server.report();
        bool failed = std::string(c.status) != "0";
        EXPECT_EQ(result.out.find("La entrega se guardara de todos modos; puede corregirla y "
                                  "volver a entregar.\n") != std::string::npos,
                  failed)
            << result.out;
        EXPECT_NE(result.out.find("\nEntrega registrada como version 0001.\n"), std::string::npos);
        const std::string output = std::string("comprobando ") + c.identifier + " de entregas-" +
                                   c.mode + " en /entrega: tarea.s\n";
        EXPECT_EQ(read_file(version + "/comprobacion.txt"), output);
        std::string record = read_file(version + "/entrega.txt");
        EXPECT_NE(record.find(c.recorded), std::string::npos) << record;
        EXPECT_NE(record.find("duracion de la comprobacion: "), std::string::npos) << record;
        EXPECT_NE(record.find("salida de la comprobacion: " + std::to_string(output.size()) + " " +
                              sha256_of_file(version + "/comprobacion.txt") +
                              " comprobacion.txt\n"),
                  std::string::npos)
            << record;
        // SHA256SUMS holds the student's files alone, and they verify.
        EXPECT_EQ(read_file(version + "/SHA256SUMS").find("comprobacion"), std::string::npos);
        EXPECT_TRUE(sums_verify(version));
        ClientResult listing = run_server_command({"-d", store, "--lista"});
        EXPECT_EQ(listing.status, 0);
        std::string verdict = failed ? "\tno superada\t" : "\tsuperada\t";
        EXPECT_NE(listing.out.find(std::string(c.identifier) + "\t0001\t"), std::string::npos);
        // Late or not, minutes late, extension, files complete, then the verdict.
        EXPECT_NE(listing.out.find("\tno\t0\tno\t" + verdict), std::string::npos) << listing.out;
    }
}

// The staging folder is reached from the storage folder the server opened at its start: once
// someone who may write a folder above it moves the storage away and puts a folder of theirs at
// the old path, with a staging folder of the same name, the check still runs over the files the
// student sent and the version is stored where the storage now is.
TEST(CourseCheckTest, TheCheckRunsOverTheStagedFilesWhereverTheStoragesOldPathNowLeads) {
    ScratchFolder scratch;
    const std::string check = write_check(scratch);
    std::filesystem::create_directory(scratch / "a");
    ServerProcess server({"-d", scratch / "a/entregas", "-x", check, "-X", "avisar", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    WireClient client(server.port());
    client.sign_in("A1", "clave1");
    ASSERT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    // The staging folder is made before the first file is asked for.
    std::string staging;
    for (const auto& entry : std::filesystem::directory_iterator(scratch / "a/entregas/A1"))
        if (entry.path().filename().string().rfind(".staging-", 0) == 0)
            staging = entry.path().filename().string();
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(std::rename((scratch / "a").c_str(), (scratch / "b").c_str()), 0);
    const std::string planted = scratch / ("a/entregas/A1/" + staging);
    std::filesystem::create_directories(planted);
    write_file(planted + "/tarea.s", "3\n");
    write_file(planted + "/plantado", "");
    client.upload("0\n");
    EXPECT_NE(client.finish_hand_in(""), "") << client.text << server.report();
    const std::string version = scratch / "b/entregas/A1/0001";
    EXPECT_EQ(read_file(version + "/comprobacion.txt"),
              "comprobando A1 de entregas en /entrega: tarea.s\n");
    EXPECT_NE(read_file(version + "/entrega.txt").find("comprobacion: superada\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(scratch / "a/entregas/A1/0001"));
}

TEST(CourseCheckTest, WithoutNamespacesTheServerRefusesToStartWithACheck) {
    ScratchFolder scratch;
    const std::string check = write_check(scratch);
    ServerProcess server({"-d", scratch / "entregas", "-x", check, "tarea.s"},
                         {WITHOUT_NAMESPACES});
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(
        server.report().find("servidor: No se puede aislar la comprobacion (-x) en esta "
                             "maquina: /usr/bin/bwrap no prepara su espacio aislado: bwrap: "),
        std::string::npos)
        << server.report();
    EXPECT_NE(server.report().find(". El servidor no ejecuta comprobaciones sin aislar; no "
                                   "arranca.\n"),
              std::string::npos);
    // Without -x the same machine serves.
    ServerProcess plain({"-d", scratch / "entregas", "tarea.s"}, {WITHOUT_NAMESPACES});
    EXPECT_NE(plain.port(), 0) << plain.report();
}

TEST(CourseCheckTest, ThePackagedExampleAssemblesTheHandInAndCountsTheMemoirsLines) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string check = write_file(scratch / "comprobar-practica1", read_file(EXAMPLE_CHECK));
    chmod(check.c_str(), 0755);
    ServerProcess server({"-d", scratch / "entregas", "-x", check, "practica1.s", "memoria.txt"});
    ASSERT_NE(server.port(), 0) << server.report();
    struct Case {
        const char* identifier;
        const char* program;
        const char* memoir;
        const char* shown;
    };
    const Case cases[] = {
        {"E1", "\t.text\n\t.globl main\nmain:\n\tmovl $0, %eax\n\tret\n", "Hecha.\nSin mas.\n",
         "practica1.s: ensambla sin errores.\nmemoria.txt: 2 lineas.\n--- Fin de la comprobacion "
         "---\nComprobacion superada ("},
        {"E2", "\tmovl $0, %noesunregistro\n", "",
         "practica1.s: no ensambla; corrija los errores de arriba.\nmemoria.txt: esta vacia.\n--- "
         "Fin de la comprobacion ---\nComprobacion no superada ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const std::string folder = scratch / c.identifier;
        write_file(folder + "/practica1.s", c.program);
        write_file(folder + "/memoria.txt", c.memoir);
        ClientResult result = hand_in(server.port(), folder, c.identifier);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
    }
}
