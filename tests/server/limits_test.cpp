// The time limits of a session: real deadlines whatever the client's pacing, told to the student
// as a time-out (never as a wrong answer) and reported with the limit and the step.
#include "support/client_runner.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the seconds since start.
double seconds_since(Clock::time_point start) {
    // The steady clock does not move when the system's time is set, and a duration in double keeps
    // the fraction of a second.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends bytes one a second until the server speaks or ends the connection (or a minute has
// passed).
void trickle(WireClient* client, const std::string& bytes) {
    // The wait of up to 1000 ms in readable is what paces the bytes. The index wraps, so a short
    // stream starts again: 37 bytes are followed by the first one. bytes must not be empty, or the
    // modulo divides by zero. A failed send ends the loop as well.
    for (size_t i = 0; i < 60 && client->send_raw(bytes.substr(i % bytes.size(), 1)); ++i)
        if (client->readable(1000))
            return;
}

} // namespace

// The client is never idle for much more than a second, so a limit that started afresh with each
// byte would not run out during the trickle. Being cut soon shows that the deadline stands still
// while bytes arrive.
TEST(LimitsTest, ATricklingClientIsCutWhenItsTimeIsUpHoweverItPacesItsBytes) {
    ScratchFolder scratch;
    struct Case {
        const char* name;
        std::vector<std::string> limits;
        bool signed_in; // trickles an upload rather than the identifier
        const char* told;
        // Before sign-in the line has no identifier ahead of the colon; afterwards it carries one,
        // here G7.
        const char* reported;
    };
    // Each case pairs a short limit with one of 120 s, longer than the whole trickle, so only the
    // short one can end the session.
    const Case cases[] = {
        {"the whole session, at the identifier",
         {"-t", "3", "-i", "120"},
         false,
         "Tiempo agotado: una sesion dura como mucho 3 segundos.",
         ": tiempo agotado en el identificador: limite de la sesion (-t 3 s)"},
        {"one block of an upload",
         {"-t", "120", "-i", "2"},
         true,
         "Tiempo agotado: el servidor espera cada respuesta como mucho 2 segundos.",
         " G7: tiempo agotado en el fichero tarea.s: limite de cada respuesta (-i 2 s)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.limits;
        args.insert(args.end(), {"-d", scratch / "entregas", "tarea.s"});
        ServerProcess server(args);
        // Port 0 means that the server did not start, and its report then says why.
        ASSERT_NE(server.port(), 0) << server.report();
        WireClient client(server.port());
        auto started = Clock::now();
        // The length 5 is given because the literal contains zero bytes, at the first of which a
        // plain C string would end. Its last four bytes, high byte first, are 0x20 = 32, the count
        // of sevens that follow. At one byte a second, a limit of 3 s passes before even these
        // five are through.
        std::string stream = std::string("\x04\x00\x00\x00\x20", 5) + std::string(32, '7');
        if (c.signed_in) {
            client.sign_in("G7", "claveG");
            // The upload makes sense only once the server has asked for the file, so a different
            // command stops the test here.
            ASSERT_EQ(client.next_command(), OP_SEND_FILE) << c.name;
            client.announce(4000);
            // 0x0fa0 is 4000, the size just announced and the count of bytes that follow; at this
            // pace they would take over an hour.
            stream = std::string("\x09\x00\x00\x0f\xa0", 5) + std::string(4000, 'x');
        } else {
            ASSERT_EQ(client.next_command(), OP_IDENTIFIER) << c.name;
        }
        trickle(&client, stream);
        EXPECT_EQ(client.next_command(), 0) << c.name << ": no close command";
        double took = seconds_since(started);
        EXPECT_NE(client.text.find(c.told), std::string::npos) << c.name << ": " << client.text;
        // A half-received answer must not be judged as if it were complete.
        EXPECT_EQ(client.text.find("no valido"), std::string::npos) << client.text;
        EXPECT_TRUE(server.wait_report(c.reported)) << server.report();
        EXPECT_TRUE(server.wait_report(": fin de la sesion: tiempo agotado, tras ")) << c.name;
        // The trickle can go on for about 60 s, so less than 50 s means that the server ended it,
        // while limits of 2 and 3 s leave ample room for a slow machine.
        EXPECT_LT(took, 50) << c.name << ": cut long before the trickle ends";
        // An upload cut halfway must leave no version behind. This bears on the second case, as
        // the first does not sign in.
        EXPECT_EQ(folder_names(scratch / "entregas/G7").size(), 0u) << c.name;
        std::cout << "[ measured ] " << c.name << ": cut after " << took << " s\n";
    }
}

TEST(LimitsTest, LimitsAndTheGraceInDecimalsAreKeptAndToldAsGivenWholeOnesAsAlways) {
    ScratchFolder scratch;
    struct Case {
        std::vector<std::string> limits;
        const char* started; // the start-up report's limits
        const char* told;
        const char* reported;
        const char* stopping;
    };
    // Again the other limit is 120 s, so it cannot be the one that fires. The last case checks
    // that a whole number is told as "1", without decimals added.
    const Case cases[] = {
        {{"-t", "0.5", "-i", "120", "-g", "0.25"},
         "0.5 s por sesion, 120 s por respuesta",
         "Tiempo agotado: una sesion dura como mucho 0.5 segundos.",
         ": tiempo agotado en el identificador: limite de la sesion (-t 0.5 s)",
         "se esperan como mucho 0.25 s"},
        {{"-t", "120", "-i", "0.25", "-g", "1.5"},
         "120 s por sesion, 0.25 s por respuesta",
         "Tiempo agotado: el servidor espera cada respuesta como mucho 0.25 segundos.",
         ": tiempo agotado en el identificador: limite de cada respuesta (-i 0.25 s)",
         "se esperan como mucho 1.5 s"},
        {{"-t", "1", "-i", "120", "-g", "1"},
         "1 s por sesion, 120 s por respuesta",
         "Tiempo agotado: una sesion dura como mucho 1 segundos.",
         ": tiempo agotado en el identificador: limite de la sesion (-t 1 s)",
         "se esperan como mucho 1 s"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.limits;
        args.insert(args.end(), {"-d", scratch / "entregas", "tarea.s"});
        ServerProcess server(args);
        ASSERT_NE(server.port(), 0) << server.report();
        EXPECT_TRUE(server.wait_report(c.started)) << server.report();
        WireClient client(server.port());
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER) << c.told;
        // The client leaves the identifier unanswered, so the next thing to come must be the
        // close.
        EXPECT_EQ(client.next_command(), 0) << c.told << ": no close command";
        EXPECT_NE(client.text.find(c.told), std::string::npos) << client.text;
        EXPECT_TRUE(server.wait_report(c.reported)) << server.report();
        // Its session ends once the client has gone; the stop then waits for none.
        client.hang_up();
        EXPECT_TRUE(server.wait_report(": fin de la sesion: tiempo agotado, tras ")) << c.told;
        server.send_signal(SIGTERM);
        // The grace is quoted as it was given in -g, even with no session left to wait for.
        EXPECT_TRUE(server.wait_report(c.stopping)) << server.report();
        EXPECT_EQ(server.wait_exit(), 0) << server.report();
    }
}

TEST(LimitsTest, AStudentWhoPausesIsToldATimeOutOnlyBeyondTheLimitNeverAWrongPassword) {
    ScratchFolder scratch;
    std::filesystem::create_directories(scratch / "alumno");
    write_file(scratch / "alumno/tarea.s", "nop\n");
    struct Case {
        const char* answer_limit;
        bool waits_for_the_time_out; // types only after the server has given up
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {"30", false, 0, "Password establecido."},
        {"2", true, 1, "Tiempo agotado: el servidor espera cada respuesta como mucho 2 segundos."},
    };
    for (const Case& c : cases) {
        ServerProcess server({"-i", c.answer_limit, "-d", scratch / "entregas", "tarea.s"});
        ASSERT_NE(server.port(), 0) << server.report();
        // The identifier comes through standard input, whereas the password is typed on the
        // terminal, which lets the test choose when to type it.
        ClientProcess student({"-p", server.port_text(), "-s", "127.0.0.1"},
                              {.stdin_data = "H8\n\n\n",
                               .use_terminal = true,
                               .working_directory = scratch / "alumno"});
        ASSERT_TRUE(student.wait_terminal("Password: "));
        if (c.waits_for_the_time_out) {
            // Waiting for the report, rather than sleeping, makes certain that the password is
            // typed after the time-out.
            ASSERT_TRUE(server.wait_report(" H8: tiempo agotado en el password: limite de cada "
                                           "respuesta (-i 2 s)"))
                << server.report();
        } else {
            // A long pause, well within the limit.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        student.type("claveH\n");
        // The client asks for the repetition in both cases, so the student learns of the time-out
        // only after typing.
        ASSERT_TRUE(student.wait_terminal("Repita el password tecleado anteriormente: "));
        student.type("claveH\n");
        ClientResult result = student.wait();
        EXPECT_EQ(result.status, c.status) << result.out << result.terminal;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Password no valido"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Password incorrecto"), std::string::npos) << result.out;
        EXPECT_EQ(server.report().find("password rechazado"), std::string::npos) << server.report();
        // The next case uses H8 again and expects to set a password anew, with its repetition; one
        // kept from this case would change the dialogue.
        std::filesystem::remove_all(scratch / "entregas");
    }
}

TEST(LimitsTest, ASessionMustSignInWithinItsLimitFromItsConnectionAndIsBoundByItNoLonger) {
    ScratchFolder scratch;
    // With -t and -i at 120 s, only -a can end the sessions below. One server serves the whole
    // test, so its sessions can be counted later.
    ServerProcess server({"-a", "0.5", "-t", "120", "-i", "120", "-g", "0.5", "-d",
                          scratch / "entregas", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    const char* told = "Tiempo agotado: el servidor espera el identificador y el password como "
                       "mucho 0.5 segundos.";
    struct Case {
        const char* identifier; // answered, when given, before the client falls silent
        const char* reported;
    };
    const Case cases[] = {
        {nullptr, ": tiempo agotado en el identificador: limite para identificarse (-a 0.5 s)"},
        {"S1", " S1: tiempo agotado en el password: limite para identificarse (-a 0.5 s)"},
    };
    for (const Case& c : cases) {
        WireClient client(server.port());
        ASSERT_EQ(client.next_command(), OP_IDENTIFIER);
        // Answering moves the session on to the password, where the same limit must be reported
        // with the new step and the identifier.
        if (c.identifier != nullptr) {
            client.answer(OP_IDENTIFIER, c.identifier);
            EXPECT_EQ(client.next_command(), OP_SET_PASSWORD) << client.text;
        }
        EXPECT_EQ(client.next_command(), 0) << "no close command";
        EXPECT_NE(client.text.find(told), std::string::npos) << client.text;
        EXPECT_TRUE(server.wait_report(c.reported)) << server.report();
    }

    // Signed in, the student has the other limits only: nothing ends the session meanwhile.
    WireClient student(server.port());
    student.sign_in("S2", "claveS");
    ASSERT_EQ(student.next_command(), OP_SEND_FILE) << student.text;
    // 1500 ms is three times the sign-in limit, and also more than that limit plus the grace (0.5
    // + 0.5 s), so either would have shown by now.
    EXPECT_FALSE(student.readable(1500)) << student.text;

    // A session that cannot end itself (stopped) is ended by the listener past -a and the grace.
    WireClient silent(server.port(), "127.0.0.2");
    ASSERT_EQ(silent.next_command(), OP_IDENTIFIER);
    std::vector<pid_t> sessions = server.session_pids();
    // Just the student's session and the silent one may be left; those of the cases above must
    // have ended.
    ASSERT_EQ(sessions.size(), 2u);
    // Both are stopped, since the pids do not tell which is which. A stopped process cannot act on
    // its own deadline, so whatever ends one comes from outside, and the listener has to pick the
    // right one.
    for (pid_t session : sessions)
        kill(session, SIGSTOP);
    EXPECT_TRUE(
        server.wait_report(": la sesion sigue tras su limite; se termina a la fuerza", 10000))
        << server.report();
    EXPECT_EQ(silent.next_command(), 0);
    // The student's session, signed in, is left alone: it goes on where it was.
    wait_until([&] { return server.session_pids().size() <= 1; }, 10000);
    // The wait above also stops at zero sessions, so this check is what catches the student's
    // session being ended too.
    EXPECT_EQ(server.session_pids().size(), 1u);
    // The surviving session is still stopped and must run again before it can take the upload.
    for (pid_t session : server.session_pids())
        kill(session, SIGCONT);
    // The request for the file was already read before the pause, so the upload answers it
    // directly, and the command that follows proves that the session kept its place.
    student.upload("nop\n");
    EXPECT_EQ(student.next_command(), OP_READ_LINE) << student.text;
}
