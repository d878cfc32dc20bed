// What the server did not make in its storage is never a way out of it: an identifier's entry
// that is a link, a file, a FIFO or another user's folder is left as it is at start-up and
// refuses that identifier's hand-in, and an identifier's folder swapped for a link while a
// session uploads leads nowhere; what lies outside stays exactly as it was, with -k 1 too.
#include "server/store/storage.h"
#include "support/memory_disk.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Tree = std::map<std::string, std::string>;

// A user that the tests give folders to, as another user of the machine would own them.
constexpr uid_t OTHER_USER = 65534;

// The folder outside the storage that a planted link leads to: a version-like folder with a
// file, as pruning with -k 1 would remove were it followed.
void plant_outside(const std::string& outside) {
    write_file(outside + "/0001/tarea.s", "de otro\n");
    write_file(outside + "/notas.txt", "no tocar\n");
}

// Returns the tree under store without the password folder, which a session may add to.
Tree without_passwords(Tree tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind(".claves/", 0) == 0; });
    return tree;
}

// Returns how many times text is in haystack.
int count_of(const std::string& haystack, const std::string& text) {
    int count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++count;
    return count;
}

// Answers the server until it ends the session, every comment with "hecho", and hangs up.
// Returns the last command: OP_CLOSE after a whole hand-in, 0 when the server ended without it.
unsigned char finish_session(WireClient* client) {
    unsigned char command;
    while ((command = client->next_command()) != 0 && command != OP_CLOSE) {
        if (command == OP_READ_LINE)
            client->answer(OP_READ_LINE, "hecho");
    }
    client->hang_up();
    return command;
}

struct PlantedCase {
    const char* name;
    // Plants the entry at path; returns false when this machine does not allow it.
    std::function<bool(const std::string& path, const std::string& outside)> plant;
    const char* why; // what the report says it is
};

} // namespace

TEST(ForeignEntriesTest, AnIdentifiersEntryTheServerDidNotMakeIsNeverUsed) {
    const std::vector<PlantedCase> cases = {
        {"a link to a folder outside",
         [](const std::string& path, const std::string&) {
             return symlink("../otra", path.c_str()) == 0;
         },
         "es un enlace simbolico"},
        {"a file",
         [](const std::string& path, const std::string&) {
             write_file(path, "notas\n");
             return true;
         },
         "es un fichero"},
        {"a FIFO",
         [](const std::string& path, const std::string&) {
             return mkfifo(path.c_str(), 0600) == 0;
         },
         "es un fichero especial"},
        {"a folder of another user",
         [](const std::string& path, const std::string&) {
             // What recovery would remove, and a version that -k 1 would prune, were it used.
             write_file(path + "/.staging-abc123/tarea.s", "a medias\n");
             write_file(path + "/0001/tarea.s", "suya\n");
             for (const char* inner :
                  {"", "/.staging-abc123", "/.staging-abc123/tarea.s", "/0001", "/0001/tarea.s"})
                 if (chown((path + inner).c_str(), OTHER_USER, OTHER_USER) != 0)
                     return false;
             return true;
         },
         "es una carpeta de otro usuario (uid 65534)"},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string store = scratch / "store";
        const std::string entry = store + "/victima";
        ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
        plant_outside(scratch / "otra");
        if (!c.plant(entry, scratch / "otra")) {
            std::cout << "skipped: " << c.name << " cannot be planted here: " << strerror(errno)
                      << "\n";
            continue;
        }
        const Tree outside = tree_of(scratch / "otra");
        const Tree stored = tree_of(store);

        ServerProcess server({"-d", store, "-k", "1", "tarea.s"});
        ASSERT_NE(server.port(), 0) << server.report();
        WireClient client(server.port());
        EXPECT_EQ(client.sign_in("victima", "clave1"), OP_SET_PASSWORD) << client.text;
        EXPECT_EQ(finish_session(&client), 0) << "no close command: " << client.text;
        EXPECT_NE(client.text.find("El servidor no puede guardar la entrega."), std::string::npos)
            << client.text;
        const std::string named = entry + " " + c.why + ", no la carpeta del identificador: ";
        EXPECT_TRUE(server.wait_report(named + "no se usa\n")) << server.report();
        EXPECT_TRUE(server.wait_report("fin de la sesion: rechazada")) << server.report();
        EXPECT_EQ(count_of(server.report(), named + "se deja como esta y no se usa\n"), 1)
            << "the start-up recovery tells of it once: " << server.report();
        EXPECT_EQ(tree_of(scratch / "otra"), outside) << "the outside folder changed";
        EXPECT_EQ(without_passwords(tree_of(store)), without_passwords(stored))
            << "the planted entry changed";
    }
}

TEST(ForeignEntriesTest, AnIdentifiersFolderSwappedForALinkDuringAnUploadLeadsNowhere) {
    ScratchFolder scratch;
    const std::string store = scratch / "store";
    const std::string outside = scratch / "otra";
    plant_outside(outside);
    ServerProcess server({"-d", store, "-k", "1", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    {
        WireClient first(server.port());
        first.sign_in("victima", "clave1");
        ASSERT_EQ(first.next_command(), OP_SEND_FILE) << first.text;
        first.upload("primera\n");
        ASSERT_EQ(finish_session(&first), OP_CLOSE) << first.text;
    }

    // The second session's staging folder is made once it asks for the file. Then its
    // identifier's folder is moved away and a link to the outside folder takes its name, where
    // a folder of the staging folder's name waits: a store that followed the link would write
    // the upload there, and prune or clear away what is there.
    WireClient second(server.port());
    ASSERT_EQ(second.sign_in("victima", "clave1"), OP_PASSWORD) << second.text;
    ASSERT_EQ(second.next_command(), OP_SEND_FILE) << second.text;
    std::string staging;
    for (const std::string& name : folder_names(store + "/victima"))
        if (name.rfind(".staging-", 0) == 0)
            staging = name;
    ASSERT_NE(staging, "") << "no staging folder";
    std::filesystem::rename(store + "/victima", scratch / "apartada");
    std::filesystem::create_directories(outside + "/" + staging);
    std::filesystem::create_directory_symlink("../otra", store + "/victima");
    const Tree before = tree_of(outside);

    second.upload("segunda, hacia fuera\n");
    EXPECT_NE(finish_session(&second), OP_CLOSE) << second.text;
    EXPECT_EQ(second.text.find("Entrega registrada"), std::string::npos) << second.text;
    EXPECT_TRUE(server.wait_report("fin de la sesion: rechazada")) << server.report();
    EXPECT_EQ(tree_of(outside), before) << "the outside folder changed";
    EXPECT_EQ(read_file(scratch / "apartada/0001/tarea.s"), "primera\n");
}

TEST(ForeignEntriesTest, TheStoreRefusesAnEntryThatIsNoFolderOfItsUserAndRecoveryLeavesIt) {
    const std::string root = "almacen";
    struct Case {
        const char* name;
        std::function<void(MemoryDisk&)> plant; // makes almacen/victima
        int error;                              // of make_identifier_folder
    };
    const std::vector<Case> cases = {
        {"a link", [&](MemoryDisk& d) { ASSERT_EQ(d.symlink("..", root + "/victima"), 0); },
         ENOTDIR},
        {"a file",
         [&](MemoryDisk& d) { ASSERT_EQ(write_synced_file(d, root + "/victima", "x"), 0); },
         ENOTDIR},
        {"a folder of another user",
         [&](MemoryDisk& d) {
             ASSERT_EQ(d.make_folder(root + "/victima"), 0);
             ASSERT_EQ(d.make_folder(root + "/victima/.staging-abc123"), 0);
             ASSERT_TRUE(d.make_foreign(root + "/victima"));
         },
         EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDisk disk(root);
        c.plant(disk);
        const Tree planted = disk.tree();
        errno = 0;
        EXPECT_EQ(make_identifier_folder(disk, root, "victima"), -1);
        EXPECT_EQ(errno, c.error) << strerror(errno);
        EXPECT_EQ(recover_storage(disk, root), 0);
        EXPECT_EQ(disk.tree(), planted);
    }
    // A folder of the disk's own user is used, and recovered.
    MemoryDisk disk(root);
    ASSERT_EQ(disk.make_folder(root + "/victima"), 0);
    ASSERT_EQ(disk.make_folder(root + "/victima/.staging-abc123"), 0);
    EXPECT_EQ(make_identifier_folder(disk, root, "victima"), 0);
    EXPECT_EQ(recover_storage(disk, root), 0);
    EXPECT_EQ(disk.tree(), (Tree{{root + "/victima/", ""}}));
}
