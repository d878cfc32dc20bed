// The staff's group: a teaching assistant in it lists and exports the submissions without root,
// from a store that was made before the group was given and from what is handed in after, and
// never reads a password's hash. Run as root, which alone can be the assistant here.
#include "protocol/message.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The staff's group and an assistant in it (neither needs a name on the machine).
constexpr const char* STAFF_GROUP = "4242";
constexpr uid_t ASSISTANT = 4243;

// Runs program with args as the assistant: its own user and group, and the staff's group.
ClientResult run_as_assistant(const std::string& program, const std::vector<std::string>& args) {
    ClientOptions options;
    options.program = program;
    const std::string id = std::to_string(ASSISTANT);
    options.wrapper = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                       std::string("--groups=") + STAFF_GROUP, "--"};
    return run_client(args, options);
}

// Serves one hand-in of identifier on the store with more options, then stops.
void serve_one(const std::string& store, const std::string& identifier,
               const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-d", store};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("tarea.s");
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(
        wire_hand_in(server.port(), identifier, "Pw8bytes", {"de " + identifier + "\n"}, "hecho"),
        "");
    ASSERT_TRUE(server.wait_report("version 0001 guardada")) << server.report();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.report();
}

} // namespace

TEST(StaffGroupTest, AnAssistantInTheGroupListsAndExportsWithoutRootButNeverReadsAHash) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a program as another user";
    ScratchFolder scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const std::string store = scratch / "entregas";
    const std::string own = scratch / "asistente";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), ASSISTANT, ASSISTANT), 0);
    // The assistant's copy of the program, in a folder that it may reach wherever the build is.
    const std::string program = scratch / "ondrevia-server";
    std::filesystem::copy_file(SERVER_BINARY, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    // A course that began without the group: its assistant is told that the listing is not whole.
    serve_one(store, "A1", {});
    ClientResult listing = run_as_assistant(program, {"-d", store, "--lista"});
    EXPECT_EQ(listing.status, 1) << listing.out;
    EXPECT_NE(listing.err.find("No se puede leer la carpeta"), std::string::npos) << listing.err;

    // Given to the group at the next start, and what comes after is the group's too.
    serve_one(store, "B2", {"-G", STAFF_GROUP});
    listing = run_as_assistant(program, {"-d", store, "--lista"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("\nA1\t0001\t"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\nB2\t0001\t"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.err, "2 de 2 entregaron; 0 fuera de plazo; 0 sin entrega\n");

    ClientResult exported = run_as_assistant(program, {"-d", store, "--exportar", own + "/notas"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(read_file(own + "/notas/A1/tarea.s"), "de A1\n");
    EXPECT_EQ(read_file(own + "/notas/B2/tarea.s"), "de B2\n");

    // An enrolment code issued since is a secret as the hashes are.
    write_file(scratch / "lista", "A1\nB2\nC3\n");
    ClientResult codes = run_server_command({"-d", store, "-r", scratch / "lista", "--altas"});
    EXPECT_EQ(codes.status, 0) << codes.err;
    EXPECT_EQ(codes.out.rfind("C3\t", 0), 0u) << codes.out;
    for (const char* name : {"A1", "B2", "C3.alta"}) {
        ClientResult secret = run_as_assistant("/bin/cat", {store + "/.claves/" + name});
        EXPECT_NE(secret.status, 0) << name << ": " << secret.out;
        EXPECT_EQ(secret.out, "") << name;
    }
}

TEST(StaffGroupTest, AGroupThatDoesNotExistIsRefusedBeforeTheServerListens) {
    ScratchFolder scratch;
    ServerProcess server({"-d", scratch / "entregas", "-G", "sin-grupo-que-exista", "tarea.s"});
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.report().find("el grupo del profesorado sin-grupo-que-exista no existe"),
              std::string::npos)
        << server.report();
}
