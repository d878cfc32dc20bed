// Checks that turn against the server, or submissions that do when the check runs them: each
// one stopped at its limit or denied by its sandbox, the session ended with a verdict and its
// text, nothing of it left running, and the server serving on.
#include "support/client_runner.h"
#include "support/descendants.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/waiting.h"
#include "support/wire_client.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>

namespace {

// Returns the process pid's places in the control groups' hierarchies, as /proc/PID/cgroup says.
std::string places_of(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/cgroup");
}

// Returns the checks' control groups of the server pid still there: the folders named for it
// beside and in its place in each hierarchy, which own gives (places_of, read now by default).
std::vector<std::string> groups_left(pid_t pid, std::string own = "") {
    if (own.empty())
        own = places_of(pid);
    const std::string prefix = "comprobacion-" + std::to_string(pid) + "-";
    std::vector<std::string> left;
    size_t at = 0;
    while (at < own.size()) {
        size_t end = own.find('\n', at);
        std::string line = own.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? own.size() : end + 1;
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string hierarchy = line.substr(first + 1, second - first - 1);
        std::string folder =
            "/sys/fs/cgroup" + (hierarchy.empty() ? "" : "/" + hierarchy) + line.substr(second + 1);
        for (const std::string& place : {folder, folder + "/.."}) {
            DIR* entries = opendir(place.c_str());
            if (entries == nullptr)
                continue;
            while (struct dirent* entry = readdir(entries))
                if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                    left.push_back(place + "/" + entry->d_name);
            closedir(entries);
        }
    }
    return left;
}

// Returns this process's group in the hierarchy of controller ("" for cgroup v2), from
// /proc/self/cgroup, or an empty text.
std::string own_group(const std::string& controller) {
    const std::string own = read_file("/proc/self/cgroup");
    for (size_t at = 0; at < own.size();) {
        size_t end = own.find('\n', at);
        std::string line = own.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? own.size() : end + 1;
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second != std::string::npos &&
            ("," + line.substr(first + 1, second - first - 1) + ",")
                    .find(controller.empty() ? ",," : "," + controller + ",") != std::string::npos)
            return line.substr(second + 1);
    }
    return "";
}

// Returns true when the file system at path is of the kind magic.
bool mounted_as(const std::string& path, long magic) {
    struct statfs status;
    return statfs(path.c_str(), &status) == 0 && status.f_type == magic;
}

// Returns true when a server started by this process could make its checks' control groups: on
// cgroup v2, its group has memory and pids and may be written; on cgroup v1, its places in the
// memory and pids hierarchies may be.
bool groups_here() {
    const std::string unified = "/sys/fs/cgroup" + own_group("");
    if (mounted_as("/sys/fs/cgroup", CGROUP2_SUPER_MAGIC)) {
        std::string controllers = read_file(unified + "/cgroup.controllers");
        return controllers.find("memory") != std::string::npos &&
               controllers.find("pids") != std::string::npos && access(unified.c_str(), W_OK) == 0;
    }
    const std::string memory = "/sys/fs/cgroup/memory" + own_group("memory");
    const std::string pids = "/sys/fs/cgroup/pids" + own_group("pids");
    return mounted_as("/sys/fs/cgroup/memory", CGROUP_SUPER_MAGIC) &&
           mounted_as("/sys/fs/cgroup/pids", CGROUP_SUPER_MAGIC) &&
           access(memory.c_str(), W_OK) == 0 && access(pids.c_str(), W_OK) == 0;
}

// Returns the line of the server's --comprobar with -x that says how it bounds the checks'
// memory and processes on this machine.
std::string groups_line(const std::string& store) {
    ClientResult said =
        run_server_command({"--comprobar", "-d", store, "-x", "/bin/sh tarea.s", "tarea.s"});
    size_t start = said.out.find("la memoria y los procesos de cada comprobacion");
    return start == std::string::npos ? said.out + said.err
                                      : said.out.substr(start, said.out.find('\n', start) - start);
}

} // namespace

TEST(HostileChecksTest, EachIsStoppedOrDeniedWithAVerdictAndLeavesNothingRunning) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    // The check runs the submitted file: what the student sends is what the sandbox holds. The
    // server inherits a descriptor without close-on-exec, as one started carelessly would.
    // Memory above the 64 MiB of /tmp, which the check's control group counts as its memory.
    ServerProcess server({"-d", store, "-x", "/bin/sh tarea.s", "--comprobacion-tiempo", "2",
                          "--comprobacion-cpu", "1", "--comprobacion-memoria", "128M",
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
        wait_until([&] { return groups_left(server.pid()).empty(); });
        EXPECT_EQ(groups_left(server.pid()), std::vector<std::string>{}) << "group left";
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
    const std::string places = places_of(server.pid());
    if (groups_here()) {
        EXPECT_TRUE(wait_until([&] { return !groups_left(server.pid()).empty(); }))
            << "the running check has no group";
    }
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(120000), 0) << server.report();
    running.join();
    waiting.join();
    EXPECT_TRUE(descendants(server.pid()).empty());
    // The running check's group went with it, before the server ended.
    EXPECT_EQ(groups_left(server.pid(), places), std::vector<std::string>{});
    EXPECT_NE(server.report().find("S1: comprobacion no superada: fin de su sesion"),
              std::string::npos)
        << server.report();
}

TEST(HostileChecksTest, MemoryAndProcessesAreTheWholeChecksAndItsVerdictNamesTheLimitItPassed) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    if (!groups_here())
        GTEST_SKIP() << "no control group here for a server to make its checks' in: neither a "
                        "cgroup v2 group with memory and pids nor writable cgroup v1 memory and "
                        "pids hierarchies";
    // The server finds them as well.
    const std::string said = groups_line(store);
    EXPECT_NE(said.find("se limitan en conjunto"), std::string::npos) << said;
    ServerProcess server({"-d", store, "-x", "/bin/sh tarea.s", "--comprobacion-tiempo", "10",
                          "--comprobacion-memoria", "64M", "--comprobacion-procesos", "16",
                          "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(server.report().find(said), std::string::npos) << said << " in\n" << server.report();
    // The trial at start-up left no group.
    EXPECT_EQ(groups_left(server.pid()), std::vector<std::string>{});
    struct Case {
        const char* name;
        const char* identifier;
        std::string submitted;
        std::string limit;
    };
    const Case cases[] = {
        {"forks without end", "P1", "f() { f & f; }\nf\n", "limite de procesos (16)"},
        {"allocates without end", "M1", "awk 'BEGIN { s = \"x\"; while (1) s = s s }'\n",
         "limite de memoria (64 MiB)"},
        // Eight processes that each reach 24 MiB at most, well within the 64 MiB that each may
        // map, and hold 16 MiB together, waiting on a pipe that nobody opens.
        {"spreads its memory over many processes", "M2",
         "mkfifo /tmp/espera\nfor i in 1 2 3 4 5 6 7 8; do awk 'BEGIN { s = \"x\"; while "
         "(length(s) < 16777216) s = s s; getline x < \"/tmp/espera\" }' & done\nwait\n",
         "limite de memoria (64 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = hand_in_one_file(server.port(), c.identifier, c.submitted);
        ASSERT_NE(text, "") << server.report();
        EXPECT_NE(text.find("--- Fin de la comprobacion ---\nComprobacion no superada: ha pasado "
                            "su limite de " +
                            c.limit.substr(std::string("limite de ").size())),
                  std::string::npos)
            << text;
        EXPECT_NE(read_file(store + "/" + c.identifier + "/0001/entrega.txt")
                      .find("comprobacion: no superada: " + c.limit + "\n"),
                  std::string::npos);
        EXPECT_TRUE(wait_until([&] { return descendants(server.pid()).empty(); }))
            << "left running";
        wait_until([&] { return groups_left(server.pid()).empty(); });
        EXPECT_EQ(groups_left(server.pid()), std::vector<std::string>{}) << "group left";
    }
    ClientResult listing = run_server_command({"-d", store, "--lista", "tarea.s"});
    for (const Case& c : cases)
        EXPECT_NE(listing.out.find(std::string(c.identifier) + "\t"), std::string::npos);
    EXPECT_NE(listing.out.find("\tno superada: limite de procesos (16)\t"), std::string::npos)
        << listing.out;
    EXPECT_NE(listing.out.find("\tno superada: limite de memoria (64 MiB)\t"), std::string::npos)
        << listing.out;
    // The server went on through all of them.
    EXPECT_NE(hand_in_one_file(server.port(), "C3", "exit 0\n"), "");
}

TEST(HostileChecksTest, WithoutControlGroupsEachProcessIsBoundedAndTheStartUpSaysSo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding the control groups from the server takes root's mount namespace";
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    // The server in a mount namespace of its own, where /sys/fs/cgroup is an empty folder.
    const std::vector<std::string> hidden = {
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount -t tmpfs sin-grupos /sys/fs/cgroup && exec \"$0\" \"$@\""};
    const std::string per_process = "la memoria y los procesos de cada comprobacion se limitan "
                                    "solo por proceso, sin grupos de control (";
    ClientResult said = run_server_command(
        {"--comprobar", "-d", store, "-x", "/bin/sh tarea.s", "tarea.s"}, hidden);
    EXPECT_NE(said.out.find(per_process), std::string::npos) << said.out << said.err;
    ServerProcess server({"-d", store, "-x", "/bin/sh tarea.s", "--comprobacion-tiempo", "10",
                          "--comprobacion-memoria", "64M", "--comprobacion-procesos", "16",
                          "tarea.s"},
                         hidden);
    ASSERT_NE(server.port(), 0) << server.report();
    EXPECT_NE(server.report().find(per_process), std::string::npos) << server.report();
    EXPECT_NE(server.report().find("): el veredicto no dice cuando pasa esos limites"),
              std::string::npos)
        << server.report();
    struct Case {
        const char* name;
        std::string submitted;
        const char* refused; // what the kernel's refusal makes the check say
    };
    const Case cases[] = {
        {"forks without end", "f() { f & f; }\nf\n", "Cannot fork"},
        {"allocates without end", "awk 'BEGIN { s = \"x\"; while (1) s = s s }'\n",
         "out of memory"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text =
            hand_in_one_file(server.port(), "K" + std::to_string(++number), c.submitted);
        ASSERT_NE(text, "") << server.report();
        EXPECT_NE(text.find(c.refused), std::string::npos) << text;
        EXPECT_NE(text.find("--- Fin de la comprobacion ---\nComprobacion no superada ("),
                  std::string::npos)
            << text;
        EXPECT_TRUE(wait_until([&] { return descendants(server.pid()).empty(); }))
            << "left running";
    }
}
