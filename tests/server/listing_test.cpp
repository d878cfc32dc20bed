// The staff's listing: a folder reached through a link, the folders it cannot read, said in a
// text and never taken for empty ones; and a folder that the service's user filled with traps
// for the root that lists it (links, a FIFO, a huge file, formulas for the spreadsheet).
#include "server/local_time.h"
#include "server/store/listing.h"
#include "server/store/manifest.h"
#include "support/client_runner.h"
#include "support/sanitizers.h"
#include "support/scratch_folder.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tminutos_tarde\tprorroga\t"
    "estado\tcomprobacion\tsegundos_comprobacion\tcomentario\n";

// What print_listing printed and returned.
struct Listing {
    int result = 0;
    std::string printed;
    std::vector<std::string> errors;
    std::string error; // the first of errors, or empty
    std::string summary;
};

// Returns the listing of root with roster.
Listing list(const std::string& root, const std::vector<std::string>& roster,
             bool missing_only = false) {
    Listing listing;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    listing.result =
        print_listing(root, roster, {}, missing_only, out, &listing.errors, &listing.summary);
    fclose(out);
    listing.printed.assign(buffer, size);
    free(buffer);
    if (!listing.errors.empty())
        listing.error = listing.errors.front();
    return listing;
}

// Returns the text of an entrega.txt of version 0001, committed at when, with comment as it
// stands in the file.
std::string record_with(const std::string& identifier, time_t when, const std::string& comment) {
    return "identificador: " + identifier + "\nversion: 0001\nfecha: " + iso_time(when) +
           "\ncliente: 192.0.2.7:50412\nfuera de plazo: no\nfichero: 3 " + std::string(64, 'a') +
           " f\ncomentario: " + comment + "\n";
}

// Runs the real "ondrevia-server -d store --lista" under wrapper (a program's absolute path
// and its first arguments; none: directly), ended if it outlives a generous bound.
ClientResult run_listing(const std::string& store, const std::vector<std::string>& wrapper = {}) {
    return run_server_command({"-d", store, "--lista"}, wrapper);
}

constexpr time_t COMMITTED = 1800000000;

} // namespace

TEST(ListingTest, AFolderNamedThroughALinkIsListedAsItself) {
    ScratchFolder scratch;
    VersionRecord record;
    record.identifier = "A1";
    record.number = 1;
    record.committed = 1800000000;
    record.files = {{"f", 3, std::string(64, 'a')}};
    record.comment = "hecho";
    write_file(scratch / "real/A1/0001/entrega.txt", record_text(record));
    write_file(scratch / "real/.claves/B2", "$y$hash\n");
    ASSERT_EQ(symlink("real", (scratch / "enlace").c_str()), 0);

    Listing listing = list(scratch / "enlace", {"D4"});
    EXPECT_EQ(listing.result, 0) << listing.error;
    EXPECT_EQ(listing.errors.size(), 0u);
    EXPECT_EQ(listing.printed, std::string(HEADER) + "A1\t0001\t" + iso_time(record.committed) +
                                   "\t1\t3\tno\t0\tno\t\t\t\thecho\n"
                                   "B2\t\t\t\t\t\t\t\t\t\t\t\n"
                                   "D4\t\t\t\t\t\t\t\t\t\t\t\n");
}

TEST(ListingTest, AFolderThatCannotBeReadIsAnErrorThatNamesIt) {
    ScratchFolder scratch;
    write_file(scratch / "fichero", "no una carpeta");
    write_file(scratch / "sin-claves/.claves", "no una carpeta");
    write_file(scratch / "vacia/.keep", "");
    struct Case {
        std::string root;
        std::string error; // empty: listed
    };
    const Case cases[] = {
        {scratch / "no-existe", "No se puede leer la carpeta " + scratch / "no-existe" + ": "},
        {scratch / "fichero", "No se puede leer la carpeta " + scratch / "fichero" + ": "},
        {scratch / "sin-claves",
         "No se puede leer la carpeta " + scratch / "sin-claves/.claves" + ": "},
        {scratch / "vacia", ""},
    };
    for (const Case& c : cases) {
        Listing listing = list(c.root, {"A1"});
        if (c.error.empty()) {
            EXPECT_EQ(listing.result, 0) << c.root << ": " << listing.error;
            EXPECT_EQ(listing.printed, std::string(HEADER) + "A1\t\t\t\t\t\t\t\t\t\t\t\n")
                << c.root;
        } else {
            EXPECT_EQ(listing.result, -1) << c.root;
            EXPECT_EQ(listing.error.rfind(c.error, 0), 0u) << listing.error;
            EXPECT_GT(listing.error.size(), c.error.size()) << "the system's reason follows";
            EXPECT_EQ(listing.printed, "") << "nothing is listed from a folder not read";
        }
    }
}

TEST(ListingTest, EntriesThatCannotBeReadSafelyAreReportedAndSkippedNeverFollowedNorAwaited) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    write_file(store + "/A1/0001/entrega.txt", record_with("A1", COMMITTED, "bien"));
    // A FIFO would hold a reader that opens it without O_NONBLOCK for ever.
    write_file(store + "/B2/0001/SHA256SUMS", "");
    ASSERT_EQ(mkfifo((store + "/B2/0001/entrega.txt").c_str(), 0644), 0);
    // 2 GiB that take no room on disk, and would take 2 GiB of memory read whole.
    const std::string huge = write_file(store + "/C3/0001/entrega.txt", "");
    ASSERT_EQ(truncate(huge.c_str(), 2LL << 30), 0);
    // An identifier's folder that is a link to another's version, outside the store.
    write_file(scratch / "otra/D4/0001/entrega.txt", record_with("D4", COMMITTED, "ajeno"));
    ASSERT_EQ(symlink((scratch / "otra/D4").c_str(), (store + "/D4").c_str()), 0);
    write_file(store + "/E5", "un fichero, no una carpeta");
    write_file(store + "/F6/0003/entrega.txt", "no es un registro\n");
    write_file(store + "/G7/0001/SHA256SUMS", "");
    ASSERT_EQ(symlink("../../A1/0001/entrega.txt", (store + "/G7/0001/entrega.txt").c_str()), 0);
    // Known from a password only, with a link where its folder should be.
    write_file(store + "/.claves/H8", "$y$hash\n");
    ASSERT_EQ(symlink((scratch / "otra/D4").c_str(), (store + "/H8").c_str()), 0);

    // Bounded memory: a quarter of a GiB of address space is far more than a listing needs, and
    // far less than the huge file (AddressSanitizer reserves more than that for itself).
    std::vector<std::string> wrapper;
#ifndef WITH_ADDRESS_SANITIZER
    wrapper = {"/usr/bin/prlimit", "--as=268435456", "--"};
    if (access(wrapper[0].c_str(), X_OK) != 0)
        wrapper.clear();
#endif
    ClientResult result = run_listing(store, wrapper);
    ASSERT_FALSE(result.timed_out) << "the listing waited for the FIFO";
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 1) << "the listing is incomplete\n" << result.err;
    EXPECT_EQ(result.out, std::string(HEADER) + "A1\t0001\t" + iso_time(COMMITTED) +
                              "\t1\t3\tno\t\tno\t\t\t\tbien\n")
        << "only the whole, safe line; nothing of the entries that could not be read";
    const std::string reported[] = {
        store + "/B2/0001/entrega.txt no es un fichero sino un fichero especial; no se lee",
        store + "/C3/0001/entrega.txt ocupa 2147483648 bytes, mas de 1048576; no se lee",
        store + "/D4 no es una carpeta sino un enlace simbolico; no se lista",
        store + "/E5 no es una carpeta sino un fichero; no se lista",
        store + "/F6/0003/entrega.txt no es un registro de entrega; no se lista",
        "No se puede leer " + store + "/G7/0001/entrega.txt: ",
        store + "/H8 no es una carpeta sino un enlace simbolico; no se lista",
    };
    for (const std::string& line : reported)
        EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
    EXPECT_EQ(result.err.find("ajeno"), std::string::npos);
}

TEST(ListingTest, FieldsASpreadsheetWouldTakeForAFormulaAreTextAndPlantedBytesAreEscaped) {
    // Each comment as it stands in an entrega.txt, and as the listing prints it.
    struct Case {
        std::string comment;
        std::string shown;
    };
    const Case cases[] = {
        {"=HYPERLINK(\"http://192.0.2.9/\";\"ver\")", "'=HYPERLINK(\"http://192.0.2.9/\";\"ver\")"},
        {"+1+1", "'+1+1"},
        {"-1+1", "'-1+1"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"hecho, 1-2=3 @casa", "hecho, 1-2=3 @casa"},
        {"'ya texto", "'ya texto"},
        // Written by another hand than the server's: escaped here, so that nothing starts a
        // field with a tab or a carriage return, or plays with the terminal.
        {"\t=1+1", "\\x09=1+1"},
        {"\r=1+1", "\\x0d=1+1"},
        {"\xe2\x80\xae"
         "fdp.exe",
         "\\xe2\\x80\\xae"
         "fdp.exe"},
        {"\x9b"
         "31m",
         "\\x9b"
         "31m"},
        {"con\\x09tab y \xc3\xb1", "con\\x09tab y \xc3\xb1"},
    };
    ScratchFolder scratch;
    std::string expected = HEADER;
    int number = 0;
    for (const Case& c : cases) {
        char identifier[8];
        snprintf(identifier, sizeof identifier, "C%02d", ++number);
        write_file(scratch / identifier + "/0001/entrega.txt",
                   record_with(identifier, COMMITTED, c.comment));
        expected += std::string(identifier) + "\t0001\t" + iso_time(COMMITTED) +
                    "\t1\t3\tno\t\tno\t\t\t\t" + c.shown + "\n";
    }
    Listing listing = list(scratch.path(), {});
    EXPECT_EQ(listing.result, 0) << listing.error;
    EXPECT_EQ(listing.printed, expected);
}

TEST(ListingTest, AStaffMemberWhoCannotReadAFolderIsToldSoWithStatusOneNeverAnEmptyLine) {
    // Reading rights bind only a user who is not root: as root, the listing runs as nobody.
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (access(wrapper[0].c_str(), X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv to become another user";
    }
    ScratchFolder scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const std::string store = scratch / "store";
    write_file(store + "/A1/0001/entrega.txt", record_with("A1", COMMITTED, "no se ve"));
    write_file(store + "/B2/0001/entrega.txt", record_with("B2", COMMITTED, "se ve"));
    struct Case {
        std::string closed; // the folder that the user may not read
        std::string printed;
        std::string error;
    };
    const Case cases[] = {
        {store + "/A1",
         std::string(HEADER) + "B2\t0001\t" + iso_time(COMMITTED) +
             "\t1\t3\tno\t\tno\t\t\t\tse ve\n",
         "No se puede leer la carpeta " + store + "/A1: "},
        {store, "", "No se puede leer la carpeta " + store + ": "},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(c.closed.c_str(), 0), 0);
        ClientResult result = run_listing(store, wrapper);
        ASSERT_EQ(chmod(c.closed.c_str(), 0755), 0);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << c.closed << "\n" << result.err;
        EXPECT_EQ(result.out, c.printed) << c.closed;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.error << "\n" << result.err;
    }
}

TEST(ListingTest, TheSummaryCountsWhoHandedInAndTheMissingAreListedAlone) {
    ScratchFolder scratch;
    VersionRecord record;
    record.number = 1;
    record.committed = COMMITTED;
    record.files = {{"f", 3, std::string(64, 'a')}};
    for (const char* identifier : {"A1", "B2", "C3"}) {
        record.identifier = identifier;
        record.late = record.identifier == "C3";
        write_file(scratch / (record.identifier + "/0001/entrega.txt"), record_text(record));
    }
    write_file(scratch / ".claves/D4", "$y$hash\n");

    Listing listing = list(scratch.path(), {"A1", "E5", "F6"});
    EXPECT_EQ(listing.result, 0) << listing.error;
    EXPECT_EQ(listing.summary, "3 de 6 entregaron; 1 fuera de plazo; 3 sin entrega");

    listing = list(scratch.path(), {"A1", "E5", "F6"}, true);
    EXPECT_EQ(listing.printed, "D4\nE5\nF6\n");
    EXPECT_EQ(listing.summary, "3 de 6 entregaron; 1 fuera de plazo; 3 sin entrega");

    // The real program: the summary on standard error, the listing alone on its output.
    ClientResult result = run_server_command({"-d", scratch.path(), "--lista", "--sin-entrega"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "D4\n");
    EXPECT_EQ(result.err, "3 de 4 entregaron; 1 fuera de plazo; 1 sin entrega\n");

    // What cannot be read is not counted as missing, and the summary says so.
    ASSERT_EQ(symlink("A1", (scratch / "G7").c_str()), 0);
    listing = list(scratch.path(), {}, true);
    EXPECT_EQ(listing.result, -1);
    EXPECT_EQ(listing.printed, "D4\n");
    EXPECT_EQ(listing.summary,
              "3 de 4 entregaron; 1 fuera de plazo; 1 sin entrega (sin contar 1 que no se "
              "pudieron leer)");
}
