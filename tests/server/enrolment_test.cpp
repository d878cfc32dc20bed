// Accounts on a roster: only the student holding the code that staff issued sets the first
// password (and the one after a reset), every identifier is answered alike, and a new password
// has a floor the student is told of. Through the real server, the real client where a student
// types, and the staff's --altas.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

using Codes = std::map<std::string, std::string>;

// Runs the staff's --altas on store with the roster list and the identifiers named. Returns the
// codes it printed, by identifier.
Codes issue(const std::string& store, const std::string& list,
            const std::vector<std::string>& named = {}) {
    std::vector<std::string> args = {"-d", store, "-r", list, "--altas"};
    args.insert(args.end(), named.begin(), named.end());
    ClientResult result = run_server_command(args);
    EXPECT_EQ(result.status, 0) << result.err;
    Codes codes;
    std::istringstream lines(result.out);
    std::string identifier, code;
    while (std::getline(lines, identifier, '\t') && std::getline(lines, code))
        codes[identifier] = code;
    return codes;
}

// What a client of the wire sees of a session that answers identifier and then password to
// whatever is asked: every text and the opcode of every command, until the connection ends.
std::string seen_by(int port, const std::string& identifier, const std::string& password) {
    WireClient client(port);
    std::string seen;
    for (unsigned char command; (command = client.next_command()) != 0;) {
        seen += client.text + "[" + std::to_string(command) + "]";
        client.text.clear();
        client.answer(command, command == OP_IDENTIFIER ? identifier : password);
    }
    return seen + client.text;
}

// Returns true when identifier signs in with password (the server asks for a file next).
bool signs_in(int port, const std::string& identifier, const std::string& password) {
    WireClient client(port);
    return client.sign_in(identifier, password) == OP_PASSWORD &&
           client.next_command() == OP_SEND_FILE;
}

// Returns true when identifier is asked for a password and told that it is wrong with password.
bool told_wrong(int port, const std::string& identifier, const std::string& password) {
    WireClient client(port);
    return client.sign_in(identifier, password) == OP_PASSWORD && client.next_command() == 0 &&
           client.text.find("Identificador o password incorrecto.") != std::string::npos;
}

// Returns true when identifier, with code, sets password as its new one over the wire.
bool enrols(int port, const std::string& identifier, const std::string& code,
            const std::string& password) {
    WireClient client(port);
    if (client.sign_in(identifier, code) != OP_PASSWORD || client.next_command() != OP_SET_PASSWORD)
        return false;
    client.answer(OP_SET_PASSWORD, password);
    return client.next_command() == OP_SEND_FILE;
}

// The real client, on a terminal, in folder (which holds the course's file).
struct Student {
    Student(int port, const std::string& folder)
        : client({"-p", std::to_string(port), "-s", "127.0.0.1"},
                 ClientOptions{.use_terminal = true,
                               .stdio_on_terminal = true,
                               .working_directory = folder}) {}

    // Types line once prompt has come. Returns false when it did not come.
    bool answer(const std::string& prompt, const std::string& line) {
        if (!client.wait_terminal(prompt))
            return false;
        client.type(line + "\n");
        return true;
    }
    // Types identifier at its prompt and secret at the password prompt. Returns false when a
    // prompt did not come.
    bool sign_in(const std::string& identifier, const std::string& secret) {
        return answer("Introduzca su identificador (Num. matricula): ", identifier) &&
               answer("Password: ", secret);
    }
    // Types password twice at the new password's prompts. Returns false when they did not come.
    bool set_password(const std::string& password) {
        // The terminal ends its lines with "\r\n".
        return client.wait_terminal("Se va a establecer password.") &&
               type_new_password(&client, password);
    }
    // Leaves no comment and no receipt. Returns the client's end.
    ClientResult finish() {
        if (client.wait_terminal("(una linea; ENTER si no quiere): "))
            client.type("\n");
        if (client.wait_terminal("?? "))
            client.type("\n");
        return client.wait();
    }

    ClientProcess client;
};

class EnrolmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch / "alumno");
        write_file(scratch / "alumno/tarea.s", "tarea\n");
        write_file(list, "A1\nB2\nC3\n");
    }

    ScratchFolder scratch;
    const std::string store = scratch / "store";
    const std::string list = scratch / "lista.txt";
};

TEST_F(EnrolmentTest, AStrangerCannotClaimARosterIdentifierAndItsStudentClaimsItWithTheCode) {
    ServerProcess server({"-d", store, "-r", list, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(server.report().find("necesita su codigo de alta"), std::string::npos);

    // Before any code: whoever comes is asked for a password that nothing matches.
    EXPECT_TRUE(told_wrong(server.port(), "A1", "mio12345"));
    EXPECT_TRUE(server.wait_report("A1: no tiene password ni codigo de alta"));
    EXPECT_FALSE(std::filesystem::exists(store + "/.claves/A1"));

    Codes codes = issue(store, list);
    ASSERT_EQ(codes.size(), 3u);
    for (const auto& [identifier, code] : codes) {
        EXPECT_EQ(code.size(), 8u) << identifier;
        EXPECT_EQ(code.find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789"), std::string::npos);
        // Only its hash is kept.
        for (const auto& [path, content] : tree_of(store))
            EXPECT_EQ(content.find(code), std::string::npos) << path;
    }
    EXPECT_EQ(issue(store, list), Codes{}) << "nobody is due a second code";

    // A wrong code is a wrong password; the student's code sets the password.
    EXPECT_EQ(seen_by(server.port(), "A1", "zzzzzzzz").find("[1]"), std::string::npos)
        << "no new password without the code";
    {
        Student student(server.port(), scratch / "alumno");
        ASSERT_TRUE(student.sign_in("A1", codes["A1"]));
        ASSERT_TRUE(student.client.wait_terminal(
            "Codigo de alta correcto: es la primera vez que entrega con el identificador A1."));
        ASSERT_TRUE(student.set_password("propia99"));
        ClientResult result = student.finish();
        EXPECT_EQ(result.status, 0) << result.terminal;
        EXPECT_NE(result.terminal.find("Entrega registrada como version 0001."), std::string::npos)
            << result.terminal;
    }
    EXPECT_TRUE(server.wait_report("A1: codigo de alta gastado"));
    EXPECT_FALSE(std::filesystem::exists(store + "/.claves/A1.alta"));

    // Spent: the code opens nothing now, the password does.
    EXPECT_TRUE(told_wrong(server.port(), "A1", codes["A1"]));
    EXPECT_TRUE(signs_in(server.port(), "A1", "propia99"));
}

TEST_F(EnrolmentTest, AnExpiredCodeIsRefusedAndAResetLocksTheOldPasswordOut) {
    ServerProcess server({"-d", store, "-r", list, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    Codes codes = issue(store, list);
    ASSERT_EQ(codes.size(), 3u);

    // B2's code as a code issued long ago would be: its expiry in the past.
    const std::string code_file = store + "/.claves/B2.alta";
    std::istringstream fields(read_file(code_file));
    std::string hash, expires, reason;
    fields >> hash >> expires >> reason;
    ASSERT_EQ(reason, "alta");
    std::filesystem::remove(code_file);
    write_file(code_file, hash + " 1000 " + reason + "\n");
    std::filesystem::permissions(code_file, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    EXPECT_TRUE(told_wrong(server.port(), "B2", codes["B2"])) << "an expired code opens nothing";
    EXPECT_TRUE(server.wait_report("B2: su codigo de alta ha caducado"));
    EXPECT_FALSE(std::filesystem::exists(store + "/.claves/B2"));
    // Staff give a new one to whoever is due.
    Codes renewed = issue(store, list);
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_NE(renewed["B2"], codes["B2"]);

    // C3 sets a password, then staff reset it.
    ASSERT_TRUE(enrols(server.port(), "C3", codes["C3"], "antigua1"));
    Codes reset = issue(store, list, {"C3"});
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_TRUE(told_wrong(server.port(), "C3", "antigua1")) << "the old password stops at once";
    {
        Student student(server.port(), scratch / "alumno");
        ASSERT_TRUE(student.sign_in("C3", reset["C3"]));
        ASSERT_TRUE(student.client.wait_terminal(
            "El profesor ha reiniciado el password de C3: el anterior ya no vale."));
        ASSERT_TRUE(student.set_password("nueva123"));
        EXPECT_EQ(student.finish().status, 0);
    }
    EXPECT_TRUE(signs_in(server.port(), "C3", "nueva123"));
}

TEST_F(EnrolmentTest, EveryIdentifierIsAnsweredByteForByteAlikeAndTheReportTellsThemApart) {
    ServerProcess server({"-d", store, "-r", list, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    Codes codes = issue(store, list, {"A1", "B2"});
    ASSERT_TRUE(enrols(server.port(), "A1", codes["A1"], "propia99"));

    // Registered with a wrong password, a code pending with a wrong one, neither password nor
    // code, off the roster.
    const std::string registered = seen_by(server.port(), "A1", "otra1234");
    EXPECT_NE(registered.find("[2]"), std::string::npos) << registered;
    for (const char* identifier : {"B2", "C3", "Z9"})
        EXPECT_EQ(seen_by(server.port(), identifier, "otra1234"), registered) << identifier;
    for (const char* truth : {"A1: password incorrecto", "C3: no tiene password ni codigo",
                              "Z9: identificador fuera de la lista del curso"})
        EXPECT_TRUE(server.wait_report(truth)) << truth << "\n" << server.report();
}

TEST_F(EnrolmentTest, ACourseMovesToCodesKeepingThePasswordsItHas) {
    {
        ServerProcess first_come({"-d", store, "tarea.s"});
        ASSERT_NE(first_come.port(), 0) << first_come.report();
        WireClient client(first_come.port());
        EXPECT_EQ(client.sign_in("A1", "propia99"), OP_SET_PASSWORD);
        EXPECT_EQ(client.next_command(), OP_SEND_FILE) << client.text;
    }
    const std::string stored = read_file(store + "/.claves/A1");
    ServerProcess server({"-d", store, "-r", list, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_TRUE(signs_in(server.port(), "A1", "propia99"));
    Codes codes = issue(store, list);
    EXPECT_EQ(codes.count("A1"), 0u) << "a registered student needs no code";
    EXPECT_EQ(codes.size(), 2u);
    EXPECT_EQ(read_file(store + "/.claves/A1"), stored) << "its password is kept as it was";
    EXPECT_TRUE(signs_in(server.port(), "A1", "propia99"));
}

TEST_F(EnrolmentTest, ANewPasswordOfFiveCharactersIsRefusedAndAskedForAgain) {
    ServerProcess server({"-d", store, "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(server.report().find("registro libre, sin lista"), std::string::npos);
    Student student(server.port(), scratch / "alumno");
    ASSERT_TRUE(student.client.wait_terminal("Introduzca su identificador (Num. matricula): "));
    student.client.type("A1\n");
    ASSERT_TRUE(student.client.wait_terminal(
        "El password debe tener al menos 6 caracteres; solo cuentan los 8 primeros."));
    ASSERT_TRUE(student.set_password("corta"));
    ASSERT_TRUE(student.client.wait_terminal(
        "Password demasiado corto: debe tener al menos 6 caracteres. Pruebe otra vez."));
    ASSERT_TRUE(student.set_password("larga1"));
    ClientResult result = student.finish();
    EXPECT_EQ(result.status, 0) << result.terminal;
    EXPECT_TRUE(server.wait_report("A1: password nuevo rechazado: menos de 6 caracteres"));
    EXPECT_TRUE(signs_in(server.port(), "A1", "larga1"));

    // Three short ones end the session with nothing registered.
    WireClient stubborn(server.port());
    EXPECT_EQ(stubborn.sign_in("B2", "abc"), OP_SET_PASSWORD);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(stubborn.next_command(), OP_SET_PASSWORD) << stubborn.text;
        stubborn.answer(OP_SET_PASSWORD, "abcde");
    }
    EXPECT_EQ(stubborn.next_command(), 0);
    EXPECT_NE(stubborn.text.find("Password demasiado corto."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(store + "/.claves/B2"));
}

} // namespace
