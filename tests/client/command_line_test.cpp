// The command line: options, service table, lookups and exit statuses, on the real binary.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The usage text and the option errors are expected to begin with this path, so it must match the
// name under which the client is started by default.
const std::string PROGRAM = ONDREVIA_BINARY;
const std::string USAGE = "Uso: " + PROGRAM + " [-v] -p servicio [-s nombre_serv]\n";
const std::string BANNER = "Ondrevia(cliente) " CLIENT_VERSION "\n";
// Only the fixed start of the report; what follows it is not compared word for word.
const std::string NO_HOST_REPORT = "No es posible encontrar la inform. del host: ";
const std::string NO_SERVICE_REPORT = "No se puede encontrar el servicio: ";
// A name that no resolver knows.
const std::string UNKNOWN_HOST = "ondrevia-no-such-host.invalid";
// Must be missing from both the client's own table and the machine's services database.
const std::string UNKNOWN_SERVICE = "ondrevia-no-such-service";

// A text shorter than the prefix compares unequal, so it gives false and not an exception. An
// empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Prefix and suffix may cover the same bytes: a case with USAGE as both is met by a single usage
// text, while differing ones show which message came first and which came last.
struct RefusedCase {
    std::vector<std::string> args;
    int status;
    std::string err_prefix; // standard error starts with this
    std::string err_suffix; // and ends with this
};

} // namespace

// No server runs here, because every case must end while the command line is still being handled.
TEST(CommandLineTest, EndsBeforeConnectingAsEachCaseDemands) {
    // The order of the options matters, since each takes effect as it is parsed: "-v" before an
    // unknown host ends with 0, and after it the host has already ended the process with 255. An
    // unknown service only prints its report and parsing goes on, so "-p 99999999999 -v" shows
    // that report first, then the banner, and ends with 0.
    const RefusedCase cases[] = {
        {{}, 1, USAGE, USAGE},
        {{"-v"}, 0, BANNER, BANNER},
        {{"-vp", "7000"}, 0, BANNER, BANNER},
        {{"-v", "-s", UNKNOWN_HOST}, 0, BANNER, BANNER},
        {{"-s", UNKNOWN_HOST, "-v"}, 255, NO_HOST_REPORT, "\n"},
        {{"-s", UNKNOWN_HOST}, 255, NO_HOST_REPORT, "\n"},
        {{"-x", "-p", "7000"}, 1, PROGRAM + ": invalid option -- 'x'\n", USAGE},
        {{"-p"}, 1, PROGRAM + ": option requires an argument -- 'p'\n", USAGE},
        {{"-p", "7000", "-s"}, 1, PROGRAM + ": option requires an argument -- 's'\n", USAGE},
        {{"-s", "127.0.0.1"}, 1, USAGE, USAGE},
        {{"-p", "7010", "-p", UNKNOWN_SERVICE}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", "END"}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", "VESK"}, 1, NO_SERVICE_REPORT, USAGE},
        // A number too large for a port names no service; parsing goes on.
        {{"-p", "2147483648"}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", "99999999999"}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", std::string(10000, '9')}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", "99999999999", "-v"}, 0, NO_SERVICE_REPORT, BANNER},
        {{"-p", "7000", "-p", "99999999999"}, 1, NO_SERVICE_REPORT, USAGE},
        {{"-p", "7000", "-s", std::string(10000, 'h')}, 255, NO_HOST_REPORT, "\n"},
        // A name that begins with a digit is taken for an address: all ones, found nowhere.
        {{"-p", "7000", "-s", "1" + UNKNOWN_HOST},
         1,
         "No es posible encontrar inform. del host (formato ....): ",
         "\n"},
    };
    for (const RefusedCase& c : cases) {
        std::string shown;
        // Words are cut to 40 characters so that the 10000-byte arguments do not swamp a failure
        // message.
        for (const auto& word : c.args)
            shown += " " + word.substr(0, 40);
        ClientResult result = run_client(c.args);
        EXPECT_EQ(result.status, c.status) << shown;
        // A connect that failed would leave its notice on standard output, so an empty one shows
        // that none was tried.
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_TRUE(starts_with(result.err, c.err_prefix)) << shown << "\n" << result.err;
        // Guards the subtraction below: with an error text shorter than the suffix the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(result.err.size(), c.err_suffix.size()) << shown;
        EXPECT_EQ(result.err.substr(result.err.size() - c.err_suffix.size()), c.err_suffix)
            << shown << "\n"
            << result.err;
    }
}

TEST(CommandLineTest, FailedReverseLookupReportsTheUsageThroughPerror) {
    ClientResult result = run_client({"-p", "7000", "-s", "1" + UNKNOWN_HOST});
    EXPECT_EQ(result.status, 1);
    // The usage text ends in a newline, so the ": " that perror puts after its prefix opens a new
    // line. Finding the two together shows that the whole usage text was the prefix.
    size_t usage_at = result.err.find(USAGE + ": ");
    ASSERT_NE(usage_at, std::string::npos) << result.err;
    EXPECT_TRUE(
        starts_with(result.err, "No es posible encontrar inform. del host (formato ....): "));
    // Exactly three lines: the lookup report, the usage text, and the error text behind a colon.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
}

// A lookup can succeed and still give an entry with no address. connect_to_server reads the first
// address without checking, so such an entry has to be turned away before it gets there, with the
// same status as a failed lookup: 255 for a name, 1 for an address.
TEST(CommandLineTest, HostEntryWithoutAddressesIsAFailedLookup) {
    // Port 0 is accepted as an option, so an entry that slipped through would reach the connect
    // and leave its notice on standard output.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
    } cases[] = {
        {"host name", {"-p", "0", "-s", "localhost"}, 255, NO_HOST_REPORT},
        {"reverse lookup of the address",
         {"-p", "0", "-s", "127.0.0.1"},
         1,
         "No es posible encontrar inform. del host (formato ....): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that the marker file left by one run cannot vouch for the
        // next.
        ScratchFolder folder;
        ClientResult result = run_client(
            c.args, {.working_directory = folder.path(), .preload = EMPTY_HOST_ENTRY_LIBRARY});
        // Without the marker the real lookups answered, and the expectations below would say
        // nothing about an empty entry.
        if (access((folder / "lookup-stand-in-used").c_str(), F_OK) != 0)
            GTEST_SKIP() << "the lookups of this build cannot be stood in for";
        EXPECT_EQ(result.status, c.status);
        // No connection was tried: no notice of a failed connect.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(starts_with(result.err, c.err_prefix)) << result.err;
    }
}

// A name of 5000 bytes must come back whole, so the usage text cannot be built in a small fixed
// buffer. The comparison is exact, which also rules out any other error output.
TEST(CommandLineTest, UsageNamesTheProgramAsInvokedWhateverItsLength) {
    std::string long_name = std::string(5000, 'n');
    ClientResult result = run_client({}, {.argv0 = long_name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Uso: " + long_name + " [-v] -p servicio [-s nombre_serv]\n");
}

// The arguments come from a function because the port is known only once the server of that case
// exists.
struct ReachesCase {
    std::string name;
    // Builds the arguments for a server on port.
    std::vector<std::string> (*args)(int port);
    // Compared as a prefix, except that an empty text demands an empty standard error.
    std::string err; // what standard error holds
};

TEST(CommandLineTest, ReachesTheServerThatTheOptionsChoose) {
    const ReachesCase cases[] = {
        {"dotted address",
         [](int p) {
             return std::vector<std::string>{"-p", std::to_string(p), "-s", "127.0.0.1"};
         },
         ""},
        {"default address",
         [](int p) {
             return std::vector<std::string>{"-p", std::to_string(p)};
         },
         ""},
        {"digits then letters",
         [](int p) {
             // The leading digits make the port and the rest is dropped: "40001abc" reaches port
             // 40001.
             return std::vector<std::string>{"-p", std::to_string(p) + "abc"};
         },
         ""},
        {"low 16 bits of the port",
         [](int p) {
             // Port 40001 is passed as 105537, which still fits an int; the 16-bit cast in
             // connect_to_server brings it back to 40001.
             return std::vector<std::string>{"-p", std::to_string(p + 65536)};
         },
         ""},
        {"unknown service then a port",
         [](int p) {
             // The failed -p leaves its report behind but does not spoil the later one, which sets
             // the port.
             return std::vector<std::string>{"-p", UNKNOWN_SERVICE, "-p", std::to_string(p)};
         },
         NO_SERVICE_REPORT},
        {"too large a number then a port",
         [](int p) {
             // Unlike port + 65536 above, this number does not fit an int, so it is reported as an
             // unknown service and the next -p decides.
             return std::vector<std::string>{"-p", "99999999999", "-p", std::to_string(p)};
         },
         NO_SERVICE_REPORT},
        {"host name",
         [](int p) {
             return std::vector<std::string>{"-p", std::to_string(p), "-s", "localhost"};
         },
         ""},
        {"host name then a dotted address",
         [](int p) {
             // Names and dotted addresses are looked up in different ways; this case and the next
             // mix them in both orders, and the client must still end up with an entry it can
             // connect to.
             return std::vector<std::string>{"-p", std::to_string(p), "-s", "localhost",
                                             "-s", "127.0.0.2"};
         },
         ""},
        {"dotted address then a host name",
         [](int p) {
             return std::vector<std::string>{"-p", std::to_string(p), "-s", "127.0.0.2",
                                             "-s", "localhost"};
         },
         ""},
        {"two dotted addresses: the last counts",
         [](int p) {
             return std::vector<std::string>{"-p", std::to_string(p), "-s", "127.0.0.2",
                                             "-s", "127.0.0.1"};
         },
         ""},
        {"words that are not options",
         [](int p) {
             // Words left over after the options change neither the choice nor the exit status.
             return std::vector<std::string>{"-p", std::to_string(p), "extra", "words"};
         },
         ""},
    };
    for (const ReachesCase& c : cases) {
        ScriptedServer server;
        ClientProcess client(c.args(server.port()));
        // The accepted connection is the proof that the options led to this port. A failure here
        // leaves the test at once, so later cases are not run.
        ASSERT_TRUE(server.accept(30000)) << c.name;
        // A lone close command is the shortest complete session: the client prints its notice and
        // ends with 0.
        server.send(header_bytes(OP_CLOSE, 0));
        ClientResult result = client.wait();
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, "Cerrando la conexion\n") << c.name;
        EXPECT_TRUE(starts_with(result.err, c.err)) << c.name << "\n" << result.err;
        // An empty prefix matches anything, so this line is what catches unexpected error output
        // in the cases that allow none.
        EXPECT_EQ(result.err.empty(), c.err.empty()) << c.name << "\n" << result.err;
    }
}

TEST(CommandLineTest, ServiceNamesComeFromTheTableFirst) {
    // Two names may share a port, as ruvo and ruvoa do with 7020, so each server must be gone
    // before the next one binds.
    const std::pair<std::string, int> table[] = {
        {"vesk", 7000},     {"tolm", 7010},   {"ruvo", 7020},   {"ruvoa", 7020},  {"ruvob", 7021},
        {"ipa_tolm", 7013}, {"sarnel", 7030}, {"fendor", 7040}, {"quillo", 7005},
    };
    // The suites of the other builds may run this test at the same moment: one at a time takes
    // the table's fixed ports, so that only ports held by something else are skipped.
    int ports_lock = open("/tmp/ondrevia-table-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(ports_lock, 0);
    // Waits until any other holder lets go. The lock belongs to the open file, and O_CLOEXEC keeps
    // that file out of the clients started below, so a client that lingers cannot hold it.
    ASSERT_EQ(flock(ports_lock, LOCK_EX), 0);
    std::string taken;
    for (const auto& [name, port] : table) {
        // Declared inside the loop, so the port is freed at the end of each round, and outside the
        // try block, so the server outlives it.
        std::unique_ptr<ScriptedServer> server;
        try {
            server = std::make_unique<ScriptedServer>(port);
        } catch (const std::exception&) {
            // A port held by another program is no fault of the client: the name is noted and the
            // others are still checked.
            taken += " " + name;
            continue;
        }
        ClientProcess client({"-p", name, "-s", "127.0.0.1"});
        ASSERT_TRUE(server->accept()) << name;
        server->send(header_bytes(OP_CLOSE, 0));
        EXPECT_EQ(client.wait().status, 0) << name;
    }
    // Closing the descriptor releases the lock, once the last of the fixed ports is no longer
    // needed.
    close(ports_lock);
    // Skipping comes last, so that every name whose port was free has been checked by then.
    if (!taken.empty())
        GTEST_SKIP() << "ports in use on this machine, not checked:" << taken;
}

TEST(CommandLineTest, OtherServiceNamesComeFromTheServicesDatabase) {
    // The first TCP service of the machine's database, outside the table's ports, that can be
    // served here.
    std::unique_ptr<ScriptedServer> server;
    std::string name;
    // Rewinds the database, so that the scan starts at its first entry.
    setservent(1);
    // The server is tested before the next entry is fetched, so the scan stops at the first
    // service that could be served.
    for (struct servent* entry; !server && (entry = getservent()) != nullptr;) {
        // s_port is an int that holds the port in network byte order, hence the cut to 16 bits
        // before the conversion.
        int port = ntohs(static_cast<uint16_t>(entry->s_port));
        // Ports below 1024 usually need privileges to bind. The range 7000 to 7040 spans every
        // port of the client's own table, which the test above may be using.
        if (std::string(entry->s_proto) != "tcp" || port < 1024 || (port >= 7000 && port <= 7040))
            continue;
        try {
            server = std::make_unique<ScriptedServer>(port);
            // Set only after the server has been built, and copied, because the next getservent
            // call may overwrite the entry.
            name = entry->s_name;
        } catch (const std::exception&) {
        }
    }
    endservent();
    if (!server)
        GTEST_SKIP() << "no TCP service in the services database can be served here";
    ClientProcess client({"-p", name, "-s", "127.0.0.1"});
    // The client was given only the name, so a connection here means that it found the same port
    // in the database.
    ASSERT_TRUE(server->accept()) << name;
    server->send(header_bytes(OP_CLOSE, 0));
    EXPECT_EQ(client.wait().status, 0) << name;
}

TEST(CommandLineTest, PortZeroIsAcceptedAndRefusedByTheConnect) {
    ClientResult result = run_client({"-p", "0", "-s", "127.0.0.1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "CLIENT intentando conectarse al socket \n");
    // The system's error text follows the colon and is left out of the comparison.
    EXPECT_TRUE(starts_with(result.err, "NO se conecta: ")) << result.err;
}
