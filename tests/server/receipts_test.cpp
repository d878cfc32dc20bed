// Receipts a student can check and staff can prove: signed by the server's own key, which lasts
// across restarts; read by sha256sum -c as they are; a receipt with one byte changed is refused,
// one of a version pruned since still proves itself; and the chain of versions breaks where a
// version was removed or changed by hand.
#include "protocol/message.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Hands in content as tarea.s for A1 on the server at port. Returns the receipt, as the client
// would save it; the welcome goes to welcome when given.
std::string hand_in(int port, const std::string& content, std::string* welcome = nullptr) {
    return wire_hand_in(port, "A1", "Pw8bytes", {content}, "hecho", welcome);
}

// Runs the real "ondrevia-server -d store" with the staff's command args.
ClientResult staff(const std::string& store, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-d", store};
    all.insert(all.end(), args.begin(), args.end());
    return run_server_command(all);
}

// A server on store with more options for tarea.s, stopped when it goes.
struct Serving {
    Serving(const std::string& store, std::vector<std::string> more)
        : server([&] {
              std::vector<std::string> args = {"-d", store};
              args.insert(args.end(), more.begin(), more.end());
              args.push_back("tarea.s");
              return args;
          }()) {}
    ~Serving() {
        server.send_signal(SIGTERM);
        server.wait_exit();
    }
    ServerProcess server;
};

} // namespace

TEST(ReceiptsTest, AReceiptProvesItselfOnlyWhole) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    std::string receipt, welcome;
    {
        Serving serving(store, {"-T", "Practica 1: ensamblador"});
        ASSERT_NE(serving.server.port(), 0) << serving.server.report();
        receipt = hand_in(serving.server.port(), "uno\n", &welcome);
    }
    ASSERT_FALSE(receipt.empty());
    EXPECT_NE(welcome.find("Practica: Practica 1: ensamblador\n"), std::string::npos) << welcome;
    EXPECT_NE(receipt.find("\nAsignatura: Practica 1: ensamblador\n"), std::string::npos)
        << receipt;

    // The student's own check, with the receipt as saved beside the work.
    write_file(scratch / "alumno/tarea.s", "uno\n");
    write_file(scratch / "alumno/justificante.txt", receipt);
    ClientOptions in_folder;
    in_folder.program = "/usr/bin/sha256sum";
    in_folder.working_directory = scratch / "alumno";
    ClientResult sums = run_client({"-c", "justificante.txt"}, in_folder);
    EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
    EXPECT_NE(sums.out.find("tarea.s: OK"), std::string::npos) << sums.out;

    ClientResult key = staff(store, {"--clave-publica"});
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.out, read_file(store + "/.claves/.publica"));
    EXPECT_EQ(key.out.size(), 65u);

    // The key lasts: a receipt of the first run checks after a restart.
    { Serving again(store, {}); }
    ClientResult checked = staff(store, {"--verificar", scratch / "alumno/justificante.txt"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Justificante autentico: identificador A1, version 0001"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("sigue guardada e identica"), std::string::npos) << checked.out;

    // One byte changed anywhere, and the receipt is no longer the server's.
    const size_t places[] = {receipt.find("A1"), receipt.find("0001"),
                             receipt.find("  tarea.s") - 1,
                             receipt.find("Firma del servidor: ") + 25, receipt.size() - 2};
    for (size_t place : places) {
        std::string forged = receipt;
        forged[place] = forged[place] == '1' ? '2' : '1';
        write_file(scratch / "falso.txt", forged);
        ClientResult refused = staff(store, {"--verificar", scratch / "falso.txt"});
        EXPECT_EQ(refused.status, 1) << place << ": " << refused.out;
        EXPECT_NE(refused.out.find("no es un justificante autentico"), std::string::npos)
            << place << ": " << refused.out;
    }

    // A version changed on the disk since: the receipt holds, the version does not.
    write_file(store + "/A1/0001/tarea.s", "dos\n");
    checked = staff(store, {"--verificar", scratch / "alumno/justificante.txt"});
    EXPECT_EQ(checked.status, 2) << checked.out;
    EXPECT_NE(checked.out.find("tarea.s ha cambiado"), std::string::npos) << checked.out;
}

TEST(ReceiptsTest, APrunedVersionsReceiptStillProvesItself) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    std::string first;
    {
        Serving serving(store, {"-k", "1"});
        ASSERT_NE(serving.server.port(), 0) << serving.server.report();
        first = hand_in(serving.server.port(), "uno\n");
        ASSERT_FALSE(hand_in(serving.server.port(), "dos\n").empty());
    }
    ASSERT_FALSE(std::filesystem::exists(store + "/A1/0001"));
    write_file(scratch / "primero.txt", first);
    ClientResult checked = staff(store, {"--verificar", scratch / "primero.txt"});
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Justificante autentico: identificador A1, version 0001"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("ya no esta guardada"), std::string::npos) << checked.out;
}

TEST(ReceiptsTest, TheChainBreaksWhereAVersionWasRemovedOrChangedByHand) {
    ScratchFolder scratch;
    const std::string store = scratch / "entregas";
    {
        Serving serving(store, {});
        ASSERT_NE(serving.server.port(), 0) << serving.server.report();
        for (const char* content : {"uno\n", "dos\n", "tres\n"})
            ASSERT_FALSE(hand_in(serving.server.port(), content).empty());
    }
    ClientResult chain = staff(store, {"--verificar-cadena", "A1"});
    EXPECT_EQ(chain.status, 0) << chain.out << chain.err;
    EXPECT_NE(chain.out.find("esta entera: versiones 0001 a 0003"), std::string::npos) << chain.out;

    const std::string record = read_file(store + "/A1/0001/entrega.txt");
    write_file(store + "/A1/0001/entrega.txt", record + "comentario: otro\n");
    chain = staff(store, {"--verificar-cadena", "A1"});
    EXPECT_EQ(chain.status, 1) << chain.out;
    EXPECT_NE(chain.out.find("se rompe entre las versiones 0001 y 0002"), std::string::npos)
        << chain.out;
    write_file(store + "/A1/0001/entrega.txt", record);

    std::filesystem::remove_all(store + "/A1/0002");
    chain = staff(store, {"--verificar-cadena", "A1"});
    EXPECT_EQ(chain.status, 1) << chain.out;
    EXPECT_NE(chain.out.find("falta la version 0002"), std::string::npos) << chain.out;
}
