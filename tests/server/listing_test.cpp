// The staff's listing without the server's process: a folder reached through a link, and the
// folders it cannot read, said in a text and never taken for empty ones.
#include "server/local_time.h"
#include "server/store/listing.h"
#include "server/store/manifest.h"
#include "support/scratch_folder.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// There are seven columns, so a row with nothing but its identifier ends in six tabs.
constexpr const char* HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tcomentario\n";

// What print_listing printed and returned.
struct Listing {
    int result = 0;
    std::string printed;
    std::string error;
};

// Returns the listing of root with roster.
Listing list(const std::string& root, const std::vector<std::string>& roster) {
    Listing listing;
    char* buffer = nullptr;
    size_t size = 0;
    // The stream's buffer and size can be relied on only after a flush or a close, so fclose comes
    // before the copy. The buffer is allocated by the library and is the caller's to free.
    FILE* out = open_memstream(&buffer, &size);
    listing.result = print_listing(root, roster, out, &listing.error);
    fclose(out);
    listing.printed.assign(buffer, size);
    free(buffer);
    return listing;
}

} // namespace

// A1 has a submission, B2 only a password file, C3 is a plain file and D4 stands only in the
// roster. A1 must get a full row, B2 and D4 a row with the identifier alone, and C3 none.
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
    write_file(scratch / "real/C3", "un fichero, no una carpeta");
    // A relative target is resolved from the folder that holds the link, so this one leads to real
    // inside scratch.
    ASSERT_EQ(symlink("real", (scratch / "enlace").c_str()), 0);

    Listing listing = list(scratch / "enlace", {"D4"});
    EXPECT_EQ(listing.result, 0) << listing.error;
    // The expected date is made with iso_time in the same process, so the row matches in whatever
    // time zone the test runs. The 1 and the 3 are the single file and its size in bytes.
    EXPECT_EQ(listing.printed, std::string(HEADER) + "A1\t0001\t" + iso_time(record.committed) +
                                   "\t1\t3\tno\thecho\n"
                                   "B2\t\t\t\t\t\t\n"
                                   "D4\t\t\t\t\t\t\n");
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
    // The folder vacia has no .claves and is still listed: a missing .claves is no error, while
    // one that is not a folder, as in sin-claves, is.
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
            EXPECT_EQ(listing.printed, std::string(HEADER) + "A1\t\t\t\t\t\t\n") << c.root;
        } else {
            EXPECT_EQ(listing.result, -1) << c.root;
            // Searching backwards from position 0 can match only at the start, so this checks a
            // prefix.
            EXPECT_EQ(listing.error.rfind(c.error, 0), 0u) << listing.error;
            EXPECT_GT(listing.error.size(), c.error.size()) << "the system's reason follows";
            EXPECT_EQ(listing.printed, "") << "nothing is listed from a folder not read";
        }
    }
}
