// Collecting for grading: the latest or the latest on-time version of each identifier, into a
// folder or a tar archive, each file checked against its SHA256SUMS; a tampered file, a
// destination that exists or lies inside the storage, and a version's traps stop it, and
// nothing of a stopped export is left behind.
#include "server/store/digest.h"
#include "server/store/export.h"
#include "server/store/manifest.h"
#include "support/client_runner.h"
#include "support/scratch_folder.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed commit time in seconds that each stored version is offset from, so a version's record text
// does not depend on the clock. Version n is committed n minutes later: 0001 at 1800000060 and
// 0002 at 1800000120. Whether a version is late comes from the late argument alone, not from this
// time.
constexpr time_t COMMITTED = 1800000000;

// Stores under root version number of identifier, with files (name to content), late or not, as
// the server commits one. Returns the text of its entrega.txt.
std::string store_version(const std::string& root, const std::string& identifier, int number,
                          const std::map<std::string, std::string>& files, bool late) {
    // The record is filled from the same bytes that are written to disk, so a fresh version agrees
    // with itself in sizes, digests, SHA256SUMS and entrega.txt. The traps further down depend on
    // that: each breaks one agreement and leaves the others intact.
    VersionRecord record;
    record.identifier = identifier;
    record.number = number;
    record.committed = COMMITTED + number * 60;
    record.client = "192.0.2.7:50412";
    record.late = late;
    const std::string folder = root + "/" + identifier + "/" + version_name(number);
    for (const auto& [name, content] : files) {
        write_file(folder + "/" + name, content);
        record.files.push_back({name, static_cast<int64_t>(content.size()), sha256_of(content)});
    }
    // Both texts list record.files, so they can only be made after the loop has added every file.
    write_file(folder + "/SHA256SUMS", sums_text(record.files));
    const std::string text = record_text(record);
    write_file(folder + "/entrega.txt", text);
    // The caller gets the exact bytes of entrega.txt, so it can hash them and look for that digest
    // in the index's last column.
    return text;
}

// Runs the real "ondrevia-server -d root --exportar destination" with more arguments.
ClientResult run_export(const std::string& root, const std::string& destination,
                        const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-d", root, "--exportar", destination};
    args.insert(args.end(), more.begin(), more.end());
    return run_server_command(args);
}

// Returns the regular files of the tar archive at path, by name, as libarchive reads them back.
std::map<std::string, std::string> tar_files(const std::string& path) {
    // An archive that cannot be opened gives an empty map, and a file whose data comes back short
    // is left out, so a caller that checks the number of files notices both.
    std::map<std::string, std::string> files;
    archive* reading = archive_read_new();
    archive_read_support_format_tar(reading);
    if (archive_read_open_filename(reading, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reading, &entry) == ARCHIVE_OK) {
            // Folder entries are skipped so that the count covers regular files only.
            if (archive_entry_filetype(entry) != AE_IFREG)
                continue;
            std::string content(static_cast<size_t>(archive_entry_size(entry)), '\0');
            // An empty file passes this check too: its size is 0 and the read returns 0, so it is
            // kept with empty content.
            if (archive_read_data(reading, content.data(), content.size()) ==
                static_cast<la_ssize_t>(content.size()))
                files[archive_entry_pathname(entry)] = content;
        }
    }
    // Freeing also closes the archive, and it is needed even when opening failed.
    archive_read_free(reading);
    return files;
}

// The entrega.txt texts of a storage folder made by fill_store.
struct StoreTexts {
    std::string a1_first, a1_second, b2;
};

// Fills the storage folder root with three identifiers: A1 with an on-time 0001 and a late
// 0002, B2 with a late 0001 only, C3 with a password and nothing handed in.
StoreTexts fill_store(const std::string& root) {
    StoreTexts texts;
    texts.a1_first = store_version(root, "A1", 1, {{"tarea.s", "primera\n"}}, false);
    // The empty notas file covers zero-length content and makes this version's file count 2, which
    // tells it from 0001 in the index.
    texts.a1_second = store_version(root, "A1", 2, {{"tarea.s", "segunda\n"}, {"notas", ""}}, true);
    texts.b2 = store_version(root, "B2", 1, {{"tarea.s", "de B2\n"}}, true);
    // A password alone must not make C3 an exported identifier, nor one counted as lacking an
    // on-time version.
    write_file(root + "/.claves/C3", "$y$hash\n");
    return texts;
}

class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override { texts = fill_store(root); }

    ScratchFolder scratch;
    // Must stay below scratch: members are initialised in the order they are declared, and this
    // one is built from scratch.
    const std::string root = scratch / "entregas";
    StoreTexts texts;
};

} // namespace

TEST_F(ExportTest, TheLatestOrTheLatestOnTimeGoesToAFolderWithItsIndex) {
    const std::string latest = scratch / "notas";
    ClientResult result = run_export(root, latest);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("2 identificador(es) exportado(s)"), std::string::npos) << result.err;
    // The whole listing is compared, so a folder for C3 or a copy of .claves would fail here.
    EXPECT_EQ(folder_names(latest), (std::vector<std::string>{"A1", "B2", "indice.tsv"}));
    EXPECT_EQ(read_file(latest + "/A1/tarea.s"), "segunda\n");
    EXPECT_EQ(read_file(latest + "/A1/notas"), "");
    EXPECT_EQ(read_file(latest + "/B2/tarea.s"), "de B2\n");
    const std::string index = read_file(latest + "/indice.tsv");
    EXPECT_EQ(index.substr(0, index.find('\n')),
              "identificador\tversion\tfecha\tfuera_de_plazo\tficheros\tsha256_entrega");
    EXPECT_NE(index.find("\nA1\t0002\t"), std::string::npos) << index;
    // Late, two files and the digest of entrega.txt, which ties the A1 row to version 0002 and not
    // to 0001.
    EXPECT_NE(index.find("\tsi\t2\t" + sha256_of(texts.a1_second) + "\n"), std::string::npos)
        << index;
    EXPECT_NE(index.find("\nB2\t0001\t"), std::string::npos) << index;

    const std::string on_time = scratch / "a_tiempo";
    result = run_export(root, on_time, {"--a-tiempo"});
    ASSERT_EQ(result.status, 0) << result.err;
    // B2 is the one counted, as its single version is late. A1 falls back from the late 0002 to
    // 0001, whose row reads "no" and one file.
    EXPECT_NE(result.err.find("1 sin version a tiempo"), std::string::npos) << result.err;
    EXPECT_EQ(folder_names(on_time), (std::vector<std::string>{"A1", "indice.tsv"}));
    EXPECT_EQ(read_file(on_time + "/A1/tarea.s"), "primera\n");
    EXPECT_NE(
        read_file(on_time + "/indice.tsv").find("\tno\t1\t" + sha256_of(texts.a1_first) + "\n"),
        std::string::npos);
    // Both exports are done by now, so the scratch folder must hold just the storage and the two
    // destinations.
    EXPECT_EQ(folder_names(scratch.path()),
              (std::vector<std::string>{"a_tiempo", "entregas", "notas"}))
        << "nothing left under a temporary name";
}

TEST_F(ExportTest, ATarArchiveHoldsTheSameFilesAsTheFolder) {
    const std::string archive = scratch / "notas.tar";
    ClientResult result = run_export(root, archive, {"--formato", "tar"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> files = tar_files(archive);
    // The four are A1/notas, A1/tarea.s, B2/tarea.s and indice.tsv. The count is checked before
    // the lookups because operator[] adds a missing name with empty content, which would look just
    // like the empty notas.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files["A1/tarea.s"], "segunda\n");
    EXPECT_EQ(files["A1/notas"], "");
    EXPECT_EQ(files["B2/tarea.s"], "de B2\n");
    EXPECT_NE(files["indice.tsv"].find("\nB2\t0001\t"), std::string::npos);
}

// Uses no fixture because each trap damages the storage, so every case fills a scratch folder of
// its own.
TEST(ExportTrapsTest, WhatWouldMakeItWrongStopsItAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> trap;
        const char* said;
    };
    // The first two cases differ in what gives the change away: "de B3\n" has the same 6 bytes of
    // length as the original, so only the digest differs, while "de B2, y mas\n" also grows to 13
    // bytes.
    const Case cases[] = {
        {"a file changed after its commit",
         [](const std::string& root) { write_file(root + "/B2/0001/tarea.s", "de B3\n"); },
         "/B2/0001/tarea.s no coincide con su SHA256SUMS"},
        {"a file grown after its commit",
         [](const std::string& root) { write_file(root + "/B2/0001/tarea.s", "de B2, y mas\n"); },
         "/B2/0001/tarea.s no coincide con su SHA256SUMS"},
        {"a file replaced by a link",
         [](const std::string& root) {
             // The file has to go first, since symlink fails when the name is taken.
             unlink((root + "/B2/0001/tarea.s").c_str());
             ASSERT_EQ(symlink("/etc/passwd", (root + "/B2/0001/tarea.s").c_str()), 0);
         },
         "No se puede leer "},
        {"a manifest that says otherwise than the record",
         [](const std::string& root) {
             // Well formed and naming the right file, but with another digest. The file still
             // matches entrega.txt, so the disagreement is between the two texts alone.
             write_file(root + "/B2/0001/SHA256SUMS", std::string(64, '0') + "  tarea.s\n");
         },
         "/B2/0001/SHA256SUMS no coincide con entrega.txt"},
        {"an identifier that is a link",
         [](const std::string& root) {
             // The folder moves out of the storage whole, and the link's target is resolved from
             // root, so it leads to an intact version. Following it would find nothing wrong with
             // the files; the link itself has to be what stops the export.
             ASSERT_EQ(rename((root + "/B2").c_str(), (root + "/../fuera").c_str()), 0);
             ASSERT_EQ(symlink("../fuera", (root + "/B2").c_str()), 0);
         },
         "/B2 no es una carpeta sino un enlace simbolico; no se exporta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string root = scratch / "entregas";
        fill_store(root);
        c.trap(root);
        ClientResult result = run_export(root, scratch / "notas");
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        // Matching on the prefix catches the destination itself and any leftover whose name merely
        // starts with it.
        std::vector<std::string> left = folder_names(scratch.path());
        EXPECT_EQ(
            std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.rfind("notas", 0) == 0; }),
            0)
            << "no export and no part of one";
    }
}

TEST_F(ExportTest, ItNeverOverwritesNorWritesInsideTheStorage) {
    write_file(scratch / "notas", "de antes\n");
    ClientResult result = run_export(root, scratch / "notas");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ya existe; no se sobrescribe"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(scratch / "notas"), "de antes\n");

    // One destination lies directly in the storage and the other inside an identifier's folder, so
    // comparing only the parent folder with root would not be enough.
    for (const std::string& inside : {root + "/notas", root + "/A1/notas"}) {
        result = run_export(root, inside);
        EXPECT_EQ(result.status, 1) << inside;
        EXPECT_NE(result.err.find("esta dentro de la carpeta de las entregas"), std::string::npos)
            << result.err;
        struct stat status;
        // lstat does not follow links, so even a dangling link left at the destination would count
        // as something created.
        EXPECT_NE(lstat(inside.c_str(), &status), 0) << inside;
    }

    // Three command lines that must be answered with the usage text: --a-tiempo without an export,
    // a format that is not accepted, and --exportar together with --lista.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"-d", root, "--a-tiempo"},
          std::vector<std::string>{"-d", root, "--exportar", scratch / "x", "--formato", "zip"},
          std::vector<std::string>{"-d", root, "--exportar", scratch / "x", "--lista"}}) {
        result = run_server_command(wrong);
        EXPECT_EQ(result.status, 1) << wrong.back();
        EXPECT_NE(result.err.find("Uso: "), std::string::npos) << result.err;
    }
}
