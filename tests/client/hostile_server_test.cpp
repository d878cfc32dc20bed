// Hostile lengths: opcodes 0 to 10 and a sample of the rest, each with the lengths a hostile server
// may put in a header. Commands without a payload ignore the length; the two that carry one
// refuse or read it as decided. Each case ends with its own status, never by a signal, never
// hanging.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr int CLIENT_TIME_LIMIT_MS = 30000;
constexpr int32_t HOSTILE_LENGTHS[] = {0, 1, 4099, 4100, INT32_MAX, -1, INT32_MIN};
const std::string CLOSING = "Cerrando la conexion\n";
// Past the last command the client knows, all opcodes take the same path (ignored), so a sample
// of them stands for the rest; every opcode of the table and its neighbours are taken whole.
constexpr int IGNORED_SAMPLE[] = {11, 12, 63, 64, 127, 128, 200, 254, 255};

std::vector<int> command_opcodes() {
    std::vector<int> opcodes;
    for (int opcode = 0; opcode <= OP_DATA + 1; ++opcode)
        opcodes.push_back(opcode);
    opcodes.insert(opcodes.end(), std::begin(IGNORED_SAMPLE), std::end(IGNORED_SAMPLE));
    return opcodes;
}

struct Expected {
    int status;
    std::string out;
    std::string answers;
};

struct Observed {
    ClientResult result;
    std::string answers;
};

// What the user types for each command that asks: passwords come from standard input without a
// terminal, and an empty name keeps the screen.
std::string console_for(unsigned char opcode) {
    switch (opcode) {
    case OP_SET_PASSWORD:
        return "clave\nclave\n";
    case OP_REDIRECT_OUTPUT:
        return "\n";
    default:
        return "clave\n";
    }
}

// The server sends the hostile header, then a close command, then ends its side. A command that
// reads a payload takes the close command's bytes as the start of it.
Expected expected_for(unsigned char opcode, int32_t length) {
    const std::string close_bytes = header_bytes(OP_CLOSE, 0);
    switch (opcode) {
    case OP_SET_PASSWORD:
    case OP_PASSWORD:
        return {0, CLOSING, message(opcode, "clave")};
    case OP_IDENTIFIER:
        return {0, "Introduzca su identificador (Num. matricula): " + CLOSING,
                message(opcode, "clave")};
    case OP_READ_LINE:
        return {0, CLOSING, message(opcode, "clave")};
    case OP_CLOSE:
        return {0, CLOSING, ""};
    case OP_REDIRECT_OUTPUT:
        return {0,
                "La salida sera redirigida a un fichero.\nNombre del fichero (ENTER para salida "
                "por pantalla) ?? " +
                    CLOSING,
                ""};
    case OP_SEND_FILE:
        if (length == 0)
            return {1, "", ""};
        if (length < 0 || length >= LINE_BUFFER_SIZE)
            return {1,
                    "\n\a\aNombre de fichero no valido (" + std::to_string(length) +
                        " bytes)\n\nEntrega cancelada.\n",
                    ""};
        if (length == 1) // the name is the close command's opcode byte, and no such file exists
            return {1, "\n\a\aNo se puede abrir el fichero \x06\n\nEntrega cancelada.\n", ""};
        return {1, "", ""}; // the stream ends before the name does
    case OP_DATA:
        if (length < 0)
            return {1, "", ""};
        if (length == 0)
            return {0, CLOSING, ""};
        // The text swallows (part of) the close command; what arrived is shown, then the stream
        // ends too early.
        return {1, close_bytes.substr(0, std::min<size_t>(length, close_bytes.size())), ""};
    default: // no command of the client's: ignored, length and all
        return {0, CLOSING, ""};
    }
}

Observed run_case(unsigned char opcode, int32_t length) {
    ScratchFolder folder;
    ScriptedServer server;
    ClientProcess client(server_args(server),
                         {.stdin_data = console_for(opcode), .working_directory = folder.path()});
    Observed observed;
    if (server.accept()) {
        server.send(header_bytes(opcode, length) + header_bytes(OP_CLOSE, 0));
        shutdown(server.connection(), SHUT_WR);
        observed.answers = server.receive_until_closed(CLIENT_TIME_LIMIT_MS);
    }
    observed.result = client.wait(CLIENT_TIME_LIMIT_MS);
    return observed;
}

TEST(HostileTest, OpcodesWithEveryHostileLengthEndAsTheirHandlersDecide) {
    struct Case {
        unsigned char opcode;
        int32_t length;
        Observed observed;
    };
    std::vector<Case> cases;
    for (int opcode : command_opcodes())
        for (int32_t length : HOSTILE_LENGTHS)
            cases.push_back({static_cast<unsigned char>(opcode), length, {}});

    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back([&] {
            for (size_t index; (index = next++) < cases.size();)
                cases[index].observed = run_case(cases[index].opcode, cases[index].length);
        });
    for (auto& worker : pool)
        worker.join();

    for (const Case& c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.opcode) + ", length " + std::to_string(c.length));
        Expected expected = expected_for(c.opcode, c.length);
        const ClientResult& result = c.observed.result;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(result.out, expected.out);
        EXPECT_EQ(c.observed.answers, expected.answers);
    }
}

} // namespace
