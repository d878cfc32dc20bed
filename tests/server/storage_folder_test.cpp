// The storage folder that the real server takes at start-up: one that another user may change
// (written by its group or by all, of another owner, its password folder so too or not a
// folder at all) is refused with status 1 and a text that says what to mend, touching nothing;
// a folder of the server's own user, private to it, is served.
#include "support/scratch_folder.h"
#include "support/server_process.h"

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

// A user that the tests give folders to, as another user of the machine would own them.
constexpr uid_t OTHER_USER = 65534;

// Makes the folder path with exactly mode, whatever the umask. Returns false when it cannot.
bool make_with_mode(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

// Returns the text that refuses the folder path for its mode (as "0777").
std::string writable_text(const std::string& path, const char* mode) {
    return "la carpeta " + path + " la puede modificar otro usuario (modo " + mode +
           "); este servidor no arranca: quite la escritura al grupo y a los demas (chmod go-w " +
           path + ")";
}

// Returns the text that refuses the folder path for belonging to OTHER_USER.
std::string foreign_text(const std::string& path) {
    return "la carpeta " + path + " es de otro usuario (uid " + std::to_string(OTHER_USER) +
           "); este servidor no arranca: dela al usuario del servidor (chown " +
           std::to_string(geteuid()) + " " + path + ")";
}

// Returns the text that refuses path for being what (as "un enlace simbolico") and no folder.
std::string not_a_folder_text(const std::string& path, const char* what) {
    return path + " no es una carpeta sino " + what +
           "; este servidor no arranca: ponga en su lugar una carpeta del usuario del servidor";
}

struct RefusedCase {
    const char* name;
    // Makes the storage folder at store (beside it, the folder outside); returns false when
    // this machine does not allow it.
    std::function<bool(const std::string& store, const std::string& outside)> make;
    // The text of the refusal, for the storage folder at store.
    std::function<std::string(const std::string& store)> text;
};

} // namespace

TEST(StorageFolderTest, AStorageFolderThatAnotherUserMayChangeIsRefusedAndLeftAsItIs) {
    const std::vector<RefusedCase> cases = {
        {"writable by all",
         [](const std::string& s, const std::string&) { return make_with_mode(s, 0777); },
         [](const std::string& s) { return writable_text(s, "0777"); }},
        {"writable by all, sticky as /tmp",
         [](const std::string& s, const std::string&) { return make_with_mode(s, 01777); },
         [](const std::string& s) { return writable_text(s, "1777"); }},
        {"writable by its group",
         [](const std::string& s, const std::string&) { return make_with_mode(s, 0770); },
         [](const std::string& s) { return writable_text(s, "0770"); }},
        {"of another user",
         [](const std::string& s, const std::string&) {
             return make_with_mode(s, 0750) && chown(s.c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         [](const std::string& s) { return foreign_text(s); }},
        {".claves writable by its group",
         [](const std::string& s, const std::string&) {
             return make_with_mode(s, 0750) && make_with_mode(s + "/.claves", 0770);
         },
         [](const std::string& s) { return writable_text(s + "/.claves", "0770"); }},
        {".claves writable by all",
         [](const std::string& s, const std::string&) {
             return make_with_mode(s, 0700) && make_with_mode(s + "/.claves", 0702);
         },
         [](const std::string& s) { return writable_text(s + "/.claves", "0702"); }},
        {".claves of another user",
         [](const std::string& s, const std::string&) {
             return make_with_mode(s, 0750) && make_with_mode(s + "/.claves", 0700) &&
                    chown((s + "/.claves").c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         [](const std::string& s) { return foreign_text(s + "/.claves"); }},
        {".claves a link to a folder outside",
         [](const std::string& s, const std::string& outside) {
             return make_with_mode(s, 0750) && make_with_mode(outside, 0700) &&
                    symlink(outside.c_str(), (s + "/.claves").c_str()) == 0;
         },
         [](const std::string& s) {
             return not_a_folder_text(s + "/.claves", "un enlace simbolico");
         }},
        {".claves a file",
         [](const std::string& s, const std::string&) {
             return make_with_mode(s, 0750) && !write_file(s + "/.claves", "A1\n").empty();
         },
         [](const std::string& s) { return not_a_folder_text(s + "/.claves", "un fichero"); }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string store = scratch / "entregas";
        if (!c.make(store, scratch / "fuera")) {
            std::cout << "skipped: " << c.name << " cannot be made here: " << strerror(errno)
                      << "\n";
            continue;
        }
        const std::map<std::string, std::string> before = tree_of(scratch.path());
        ServerProcess server({"-d", store, "tarea.s"});
        EXPECT_EQ(server.port(), 0) << "it listened";
        EXPECT_EQ(server.wait_exit(), 1);
        EXPECT_NE(server.report().find(c.text(store) + "\n"), std::string::npos) << server.report();
        EXPECT_EQ(tree_of(scratch.path()), before) << "a refused folder is left as it was";
    }
}

TEST(StorageFolderTest, AFolderOfTheServersOwnUserIsServedAndOneItMakesIsPrivate) {
    ScratchFolder scratch;
    mode_t mask = umask(0);
    umask(mask);
    // Made by the server: the folder for its user and group to read, the hashes for its user.
    const std::string made = scratch / "nueva";
    {
        ServerProcess server({"-d", made, "tarea.s"});
        EXPECT_NE(server.port(), 0) << server.report();
    }
    struct stat status {};
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750 & ~mask);
    ASSERT_EQ(stat((made + "/.claves").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700 & ~mask);
    // Made by the staff, readable by all but written by its user alone: served as it is.
    const std::string given = scratch / "dada";
    ASSERT_TRUE(make_with_mode(given, 0755));
    ASSERT_TRUE(make_with_mode(given + "/.claves", 0750));
    {
        ServerProcess server({"-d", given, "tarea.s"});
        EXPECT_NE(server.port(), 0) << server.report();
    }
    ASSERT_EQ(stat((given + "/.claves").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
}
