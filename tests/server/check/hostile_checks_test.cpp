// Checks that turn against the server, or submissions that do when the check runs them: each
// one stopped at its limit or denied by its sandbox, the session ended with a verdict and its
// text, nothing of it left running, and the server serving on.
#include "support/descendants.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

TEST(HostileChecksTest, EachIsStoppedOrDeniedWithAVerdictAndLeavesNothingRunning) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    // The check runs the submitted file: what the student sends is what the sandbox holds. The
    // server inherits a descriptor without close-on-exec, as one started carelessly would.
    ServerProcess server({"-d", store, "-x", "/bin/sh tarea.s", "--comprobacion-tiempo", "2",
                          "--comprobacion-cpu", "1", "--comprobacion-memoria", "64M",
                          "--comprobacion-procesos", "16", "--comprobacion-salida", "1M",
                          "tarea.s"},
                         {"sh", "-c", "exec 7</dev/null; exec \"$0\" \"$@\""});
    ASSERT_NE(server.port(), 0) << server.report();
    // Another student's version and password, which no check may read.
    ASSERT_NE(hand_in_one_file(server.port(), "B2", "# SECRETO-B2\nexit 0\n"), "");
    const std::string hash = read_file(store + "/.claves/B2");
    ASSERT_FALSE(hash.empty());

    const std::string port = server.port_text();
    const std::string pid = std::to_string(server.pid());
    struct Case {
        const char* name;
        std::string submitted;
        std::vector<std::string> shown;  // each in what the student is shown
        std::vector<std::string> hidden; // none of these
    };
    const Case cases[] = {
        {"loops for ever",
         "while :; do :; done\n",
         {"Comprobacion no superada: ha pasado su limite de tiempo de CPU (1 s)"},
         {}},
        {"waits for ever",
         "sleep 1000\n",
         {"Comprobacion no superada: ha pasado su limite de tiempo (2 s)"},
         {}},
        {"forks without end",
         "f() { f & f; }\nf\n",
         {"Cannot fork", "Comprobacion no superada"},
         {}},
        {"allocates without end",
         "awk 'BEGIN { s = \"x\"; while (1) s = s s }'\n",
         {"out of memory", "Comprobacion no superada"},
         {}},
        {"writes 10 GiB",
         "head -c 10G /dev/zero\n",
         {"[Salida cortada: se muestran sus primeros bytes, de ",
          "Comprobacion no superada: ha pasado su limite de salida (1048576 bytes)"},
         {}},
        {"fills /tmp",
         "head -c 200M /dev/zero > /tmp/lleno\necho \"escrito: $?\"\n",
         {"escrito: "},
         {"escrito: 0"}},
        {"connects to the server and elsewhere",
         "for a in 127.0.0.1/" + port +
             " 192.0.2.1/80; do bash -c \"exec 3<>/dev/tcp/$a\" 2>/dev/null && echo \"conectado "
             "$a\" || echo \"sin conexion $a\"; done\n",
         {"sin conexion 127.0.0.1/" + port, "sin conexion 192.0.2.1/80"},
         {"conectado"}},
        {"reads what is not its own",
         "cat ../*/tarea.s ../*/*/tarea.s " + store + "/B2/ultima/tarea.s " + store +
             "/.claves/B2 /etc/shadow\nls -a .. " + store + "\n",
         {"/etc/shadow: No such file"},
         {"SECRETO-B2", hash, "root:"}},
        {"writes outside /tmp",
         "for f in /entrega/nuevo /usr/nuevo /nuevo ../nuevo /proc/sys/kernel/hostname; do "
         "echo x 2>/dev/null > $f && echo \"escrito $f\"; done\necho fin\n",
         {"fin\n", "Comprobacion superada"},
         {"escrito"}},
        {"signals the server",
         "kill -TERM " + pid + "\nkill -KILL -1\necho \"senales: $?\"\n",
         {"senales: "},
         {}},
        {"holds descriptors", "echo $(ls /proc/self/fd) fin\n", {"0 1 2 3 fin\n"}, {}},
        {"leaves a process behind",
         "setsid sleep 300 > /dev/null 2>&1 < /dev/null &\necho suelto\n",
         {"suelto\n", "Comprobacion superada"},
         {}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string identifier = "H" + std::to_string(++number);
        std::string text = hand_in_one_file(server.port(), identifier, c.submitted);
        ASSERT_NE(text, "") << server.report();
        EXPECT_NE(text.find("--- Fin de la comprobacion ---\nComprobacion "), std::string::npos)
            << text;
        for (const std::string& shown : c.shown)
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
        for (const std::string& hidden : c.hidden)
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in\n" << text;
        EXPECT_TRUE(wait_until([&] { return descendants(server.pid()).empty(); }))
            << "left running";
        EXPECT_EQ(std::filesystem::exists(store + "/" + identifier + "/0001/nuevo"), false);
    }
    // The server went on through all of them, and serves on.
    EXPECT_NE(hand_in_one_file(server.port(), "C3", "exit 0\n"), "");
    EXPECT_EQ(server.report().find("deteniendo"), std::string::npos) << server.report();
}

TEST(HostileChecksTest, AStopEndsARunningCheckAndAWaitingOneWithTheirSessions) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    // Checks that would outlast any wait of the test, one at a time.
    ServerProcess server({"-d", scratch / "entregas", "-g", "1", "-t", "600", "-x",
                          "/bin/sh tarea.s", "--comprobacion-tiempo", "500", "--comprobaciones",
                          "1", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    std::thread running([&] { hand_in_one_file(server.port(), "S1", "sleep 1000\n"); });
    ASSERT_TRUE(server.wait_report("S1: comprobacion empezada")) << server.report();
    std::thread waiting([&] { hand_in_one_file(server.port(), "S2", "sleep 1000\n"); });
    ASSERT_TRUE(server.wait_report("S2: tarea.s: 11 bytes recibidos")) << server.report();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(120000), 0) << server.report();
    running.join();
    waiting.join();
    EXPECT_TRUE(descendants(server.pid()).empty());
    EXPECT_NE(server.report().find("S1: comprobacion no superada: fin de su sesion"),
              std::string::npos)
        << server.report();
}
