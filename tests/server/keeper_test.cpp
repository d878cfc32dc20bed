// The keeper's side of a session's channel, driven by a session that does not play by the rules:
// whatever it asks out of turn, about another identifier or in a malformed message, the keeper
// refuses and ends the channel, leaving the store as it was and no descriptor of its own open.
#include "server/channel.h"
#include "server/check/verdict.h"
#include "server/conversation/password_hash.h"
#include "server/options.h"
#include "server/report.h"
#include "server/store/enrolment.h"
#include "server/store/keeper.h"
#include "server/store/passwords.h"
#include "server/store/storage.h"
#include "support/memory_disk.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string ROOT = "almacen";
const char* const FILES[] = {"tarea.s", "memoria.txt"};
// A SHA-256 as sha256sum prints it, for the commits.
const std::string SOME_DIGEST(64, 'a');

// Returns a request of kind with its fields.
ChannelMessage request(Request kind) {
    return ChannelMessage(static_cast<unsigned char>(kind));
}

// Returns the number of descriptors this process holds.
size_t open_descriptors() {
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count;
}

// A keeper serving one session in a thread, on a disk of its own, and the session's end of
// the channel.
class KeeperRun {
  public:
    // A keeper of the disk of its own, or of disk when one is given (a keeper that served
    // before it), counting new identifiers in registrations (a count of the run's own without
    // it), for a client at peer.
    explicit KeeperRun(MemoryDisk* disk = nullptr, NewIdentifiers* registrations = nullptr,
                       const std::string& peer = "local")
        : disk(disk != nullptr ? *disk : own_disk_),
          registrations_(registrations != nullptr ? *registrations : own_registrations_), tag_{1,
                                                                                               peer,
                                                                                               ""} {
        options_.folder = ROOT.c_str();
        options_.files.assign(std::begin(FILES), std::end(FILES));
    }
    ~KeeperRun() { finish(); }

    // The run's count of password checks, which holds no other run back.
    Guesses guesses;

    // Starts the keeper, and takes the settings it sends first. Returns true when they came.
    bool start() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        session_ = ends[1];
        // As the listener's thread does, the keeper's end is closed once it serves no more.
        keeper_ = std::thread([this, keeper_end = ends[0]] {
            serve_session(keeper_end, options_, disk, tag_, registrations_, nullptr, guesses);
            close(keeper_end);
        });
        ChannelMessage settings;
        return receive_message(session_, &settings) == 1 && settings.kind() == SETTINGS_MESSAGE;
    }

    // Sends message (with attach attached when it is not -1) and returns the kind of the keeper's
    // reply (0 when the channel ended), with the reply in reply when given.
    unsigned char ask(const ChannelMessage& message, ChannelMessage* reply = nullptr,
                      int attach = -1) {
        ChannelMessage got;
        if (send_message(session_, message, attach) < 0 || receive_message(session_, &got) != 1)
            return 0;
        if (reply != nullptr)
            *reply = got;
        return got.kind();
    }

    // Returns true when the keeper has ended the channel: it serves nothing more.
    bool channel_ended() {
        ChannelMessage got;
        send_message(session_, request(Request::DISCARD));
        return receive_message(session_, &got) <= 0;
    }

    // Signs in as identifier with a new password. Returns true when the keeper took it.
    bool register_as(const std::string& identifier) {
        return ask(request(Request::IDENTIFY).put(identifier)) == static_cast<int>(Reply::NEW) &&
               ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("clave1", 6))) ==
                   static_cast<int>(Reply::DONE);
    }

    // Signs in as identifier with its password clave1. Returns true when the keeper took it.
    bool sign_in_as(const std::string& identifier) {
        ChannelMessage reply;
        std::string setting;
        return ask(request(Request::IDENTIFY).put(identifier), &reply) ==
                   static_cast<int>(Reply::KNOWN) &&
               reply.take(&setting, PASSWORD_HASH_MAX) &&
               ask(request(Request::CHECK_PASSWORD).put(hash_password("clave1", 6, setting))) ==
                   static_cast<int>(Reply::DONE);
    }

    // Opens the staging folder and makes both files with size bytes each, closing their
    // handles. Returns true when the keeper did all of it.
    bool stage_files(int64_t size = 0) {
        if (ask(request(Request::OPEN_STAGING)) != static_cast<int>(Reply::DONE))
            return false;
        for (int64_t index = 0; index < 2; ++index) {
            ChannelMessage reply;
            int64_t handle = -1;
            if (ask(request(Request::CREATE_FILE).put(index).put(size), &reply) !=
                    static_cast<int>(Reply::DONE) ||
                !reply.take(&handle))
                return false;
            std::string bytes(static_cast<size_t>(size), 'x');
            struct iovec piece = {bytes.data(), bytes.size()};
            if (disk.write(static_cast<int>(handle), &piece, 1) != 0 ||
                disk.close(static_cast<int>(handle)) != 0)
                return false;
        }
        return true;
    }

    // Ends the session and waits for the keeper.
    void finish() {
        if (session_ >= 0)
            close(session_);
        session_ = -1;
        if (keeper_.joinable())
            keeper_.join();
    }

    ServerOptions& options() { return options_; }

  private:
    MemoryDisk own_disk_{ROOT};

  public:
    MemoryDisk& disk;

  private:
    NewIdentifiers own_registrations_;
    NewIdentifiers& registrations_;
    ServerOptions options_;
    SessionTag tag_;
    int session_ = -1;
    std::thread keeper_;
};

// Checks at the end of a test that no descriptor and no handle of the store was left open.
class KeeperTest : public ::testing::Test {
  protected:
    void SetUp() override { descriptors_before_ = open_descriptors(); }
    void TearDown() override {
        EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor was left open";
    }
    size_t descriptors_before_ = 0;
};

constexpr unsigned char REFUSED = static_cast<unsigned char>(Reply::REFUSED);

// Returns a commit of both files, empty, with comment.
ChannelMessage commit_of(const std::string& comment, int64_t size = 0,
                         const std::string& digest = SOME_DIGEST) {
    ChannelMessage commit = request(Request::COMMIT).put(comment);
    for (int i = 0; i < 2; ++i)
        commit.put(size).put(digest);
    return commit;
}

TEST_F(KeeperTest, AWholeSubmissionThroughTheChannelBecomesAVersion) {
    KeeperRun run;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.register_as("A1"));
    ASSERT_TRUE(run.stage_files());
    ChannelMessage reply;
    ASSERT_EQ(run.ask(commit_of("un comentario"), &reply), static_cast<int>(Reply::DONE));
    int64_t number = 0;
    ASSERT_TRUE(reply.take(&number));
    EXPECT_EQ(number, 1);
    run.finish();
    EXPECT_EQ(run.disk.tree().count(ROOT + "/A1/0001/entrega.txt"), 1u);
    EXPECT_EQ(run.disk.open_handles(), 0u);
}

TEST_F(KeeperTest, ASecondIdentifierIsRefusedAndItsPasswordNeverShown) {
    KeeperRun run;
    ASSERT_EQ(register_password(run.disk, ROOT, "B2", new_password_hash("ajena", 5)),
              PASSWORD_REGISTERED);
    auto before = run.disk.tree();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.register_as("A1"));
    EXPECT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("B2"))), REFUSED);
    EXPECT_TRUE(run.channel_ended());
    run.finish();
    // Only A1's own password was added.
    auto after = run.disk.tree();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.at(ROOT + "/.claves/B2"), before.at(ROOT + "/.claves/B2"));
}

// Returns the setting that the keeper hands a session identifying as A1, which has a password.
std::string setting_of_known(KeeperRun* run) {
    ChannelMessage reply;
    std::string setting;
    if (run->ask(request(Request::IDENTIFY).put(std::string("A1")), &reply) !=
            static_cast<int>(Reply::KNOWN) ||
        !reply.take(&setting, PASSWORD_HASH_MAX))
        return "";
    return setting;
}

TEST_F(KeeperTest, AnIdentifierOffTheRosterEndsTheTriesOfThatChannel) {
    KeeperRun run;
    run.options().roster_path = "lista.txt";
    run.options().roster = {"A1"};
    run.options().first_come = true;
    ASSERT_TRUE(run.start());
    EXPECT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("B2"))),
              static_cast<int>(Reply::NOT_LISTED));
    EXPECT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("A1"))), REFUSED)
        << "a session may try one identifier only";
}

TEST_F(KeeperTest, AnIdentifierIsTakenInTheRostersSpellingWithItsOwnDatesUntilItsCutoff) {
    time_t now = time(nullptr);
    const Deadlines window{now - 3600, now + 3600}, closed{now - 7200, now - 3600};
    const Extension own{"A1", {now + 600, now + 1200}};
    struct Case {
        const char* what;
        Deadlines course;
        std::vector<Extension> extensions;
        Reply reply;
        Deadlines dates; // told with the reply
        int64_t extended;
    };
    const Case cases[] = {
        {"the course's late window", window, {}, Reply::NEW, window, 0},
        {"an extension after the course's cutoff", closed, {own}, Reply::NEW, own.dates, 1},
        {"after the cutoff", closed, {{"B2", own.dates}}, Reply::CLOSED, closed, 0},
    };
    for (const Case& c : cases) {
        KeeperRun run;
        run.options().roster_path = "lista.txt";
        run.options().first_come = true;
        run.options().roster = {"A1", "B2"};
        run.options().course = c.course;
        run.options().extensions = c.extensions;
        ASSERT_TRUE(run.start());
        ChannelMessage reply;
        ASSERT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("a1")), &reply),
                  static_cast<unsigned char>(c.reply))
            << c.what;
        int64_t due = 0, cutoff = 0, extended = 0;
        if (c.reply == Reply::CLOSED) {
            EXPECT_TRUE(reply.take(&cutoff) && reply.finished()) << c.what;
            EXPECT_EQ(cutoff, c.dates.cutoff) << c.what;
            EXPECT_EQ(
                run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("clave1", 6))),
                REFUSED)
                << c.what << ": nothing more is served";
            continue;
        }
        std::string spelling;
        ASSERT_TRUE(reply.take(&spelling, IDENTIFIER_MAX) && reply.take(&due) &&
                    reply.take(&cutoff) && reply.take(&extended) && reply.finished())
            << c.what;
        EXPECT_EQ(spelling, "A1") << c.what;
        EXPECT_EQ(due, c.dates.due) << c.what;
        EXPECT_EQ(cutoff, c.dates.cutoff) << c.what;
        EXPECT_EQ(extended, c.extended) << c.what;
        ASSERT_EQ(run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("clave1", 6))),
                  static_cast<int>(Reply::DONE));
        ASSERT_TRUE(run.stage_files()) << c.what;
        ASSERT_EQ(run.ask(commit_of(""), &reply), static_cast<int>(Reply::DONE)) << c.what;
        int64_t number = 0, committed = 0, minutes = -1;
        ASSERT_TRUE(reply.take(&number) && reply.take(&committed) && reply.take(&minutes));
        EXPECT_EQ(minutes, c.extended ? 0 : (committed - c.dates.due + 59) / 60) << c.what;
        run.finish();
        const std::string record = run.disk.tree().at(ROOT + "/A1/0001/entrega.txt");
        EXPECT_NE(record.find("minutos de retraso: " + std::to_string(minutes) +
                              "\nprorroga: " + (c.extended ? "si" : "no") + "\n"),
                  std::string::npos)
            << c.what << ": " << record;
    }
}

// Returns the method and cost of setting: all of it but its salt.
std::string method_of(const std::string& setting) {
    return setting.substr(0, setting.rfind('$'));
}

TEST_F(KeeperTest, WhereCodesAreRequiredEveryIdentifierIsHashedAlikeAndOnlyItsCodeRegisters) {
    constexpr unsigned char KNOWN = static_cast<unsigned char>(Reply::KNOWN);
    constexpr unsigned char WRONG = static_cast<unsigned char>(Reply::WRONG);
    MemoryDisk disk{ROOT};
    ASSERT_EQ(
        store_code(disk, ROOT, "A2",
                   EnrolmentCode{new_password_hash("codigo12", 8), time(nullptr) + 3600, false}),
        0);
    const std::string method = method_of(password_setting(new_password_hash("x", 1)));
    // Starts run for a roster of A1 and A2 and identifies identifier. Returns the setting that
    // the keeper answered, or an empty text when it did not answer KNOWN.
    auto identify = [](KeeperRun& run, const std::string& identifier) {
        run.options().roster_path = "lista.txt";
        run.options().roster = {"A1", "A2"};
        ChannelMessage reply;
        std::string setting;
        if (!run.start() || run.ask(request(Request::IDENTIFY).put(identifier), &reply) != KNOWN ||
            !reply.take(&setting, PASSWORD_HASH_MAX))
            return std::string();
        return setting;
    };
    // Off the roster, or on it with nothing to sign in with: a setting of a new password's
    // method and cost, so that the session's work is a real check's, and nothing matches.
    for (const char* identifier : {"Z9", "A1"}) {
        KeeperRun run(&disk);
        std::string setting = identify(run, identifier);
        EXPECT_EQ(method_of(setting), method) << identifier;
        EXPECT_EQ(run.ask(request(Request::CHECK_PASSWORD).put(hash_password("x", 1, setting))),
                  WRONG);
        EXPECT_EQ(run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("nueva1", 6))),
                  REFUSED)
            << identifier;
    }
    // A2's code: nothing registers before it matches; then the new password is kept, the code
    // spent.
    for (bool with_code : {false, true}) {
        KeeperRun run(&disk);
        std::string setting = identify(run, "A2");
        ASSERT_FALSE(setting.empty());
        ChannelMessage reply;
        if (with_code) {
            EXPECT_EQ(
                run.ask(request(Request::CHECK_PASSWORD).put(hash_password("otro", 4, setting))),
                WRONG);
            EXPECT_EQ(
                run.ask(request(Request::CHECK_PASSWORD).put(hash_password("codigo12", 8, setting)),
                        &reply),
                static_cast<unsigned char>(Reply::CODE_ACCEPTED));
            int64_t reset = -1;
            EXPECT_TRUE(reply.take(&reset) && reset == 0 && reply.finished());
        }
        EXPECT_EQ(run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("nueva1", 6))),
                  with_code ? static_cast<unsigned char>(Reply::DONE) : REFUSED);
    }
    std::string hash;
    EnrolmentCode code;
    EXPECT_EQ(read_password(disk, ROOT, "A2", &hash), 1);
    EXPECT_EQ(read_code(disk, ROOT, "A2", &code), 0) << "the code is spent";
}

TEST_F(KeeperTest, AWrongHashSignsNobodyInAndNoFolderIsOpenedForIt) {
    KeeperRun run;
    ASSERT_EQ(register_password(run.disk, ROOT, "A1", new_password_hash("clave1", 6)),
              PASSWORD_REGISTERED);
    ASSERT_TRUE(run.start());
    std::string setting = setting_of_known(&run);
    ASSERT_FALSE(setting.empty());
    std::string stored;
    ASSERT_EQ(read_password(run.disk, ROOT, "A1", &stored), 1);
    EXPECT_EQ(stored.rfind(setting, 0), 0u);
    EXPECT_LT(setting.size(), stored.size()) << "the stored hash is never handed to a session";
    EXPECT_EQ(run.ask(request(Request::CHECK_PASSWORD).put(hash_password("otra", 4, setting))),
              static_cast<int>(Reply::WRONG));
    EXPECT_EQ(run.ask(request(Request::OPEN_STAGING)), REFUSED);
    EXPECT_TRUE(run.channel_ended());
    run.finish();
    EXPECT_EQ(run.disk.tree().count(ROOT + "/A1/"), 0u);
}

TEST_F(KeeperTest, AGuessBeyondTheSecondEndsTheChannel) {
    KeeperRun run;
    ASSERT_EQ(register_password(run.disk, ROOT, "A1", new_password_hash("clave1", 6)),
              PASSWORD_REGISTERED);
    ASSERT_TRUE(run.start());
    std::string setting = setting_of_known(&run);
    ASSERT_FALSE(setting.empty());
    for (const char* guess : {"uno", "dos"})
        EXPECT_EQ(run.ask(request(Request::CHECK_PASSWORD).put(hash_password(guess, 3, setting))),
                  static_cast<int>(Reply::WRONG));
    EXPECT_EQ(run.ask(request(Request::CHECK_PASSWORD).put(hash_password("clave1", 6, setting))),
              REFUSED);
}

// One request out of turn or malformed, after the session has come as far as its stage.
struct Misstep {
    const char* name;
    int stage; // 0: nothing asked; 1: identified as a new A1; 2: signed in; 3: staging open;
               // 4: both files made
    ChannelMessage message;
};

TEST_F(KeeperTest, EveryRequestOutOfTurnOrMalformedEndsTheChannel) {
    ChannelMessage cut_text = request(Request::IDENTIFY).put(int64_t{1000});
    const std::vector<Misstep> missteps = {
        {"a password before the identifier", 0,
         request(Request::CHECK_PASSWORD).put(std::string("$y$x$y"))},
        {"the staging folder before the password", 1, request(Request::OPEN_STAGING)},
        {"a file before the staging folder", 2,
         request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{0})},
        {"a commit before the staging folder", 2, commit_of("")},
        {"an identifier that names no folder", 0,
         request(Request::IDENTIFY).put(std::string("../B2"))},
        {"an identifier too long", 0, request(Request::IDENTIFY).put(std::string(40, 'a'))},
        {"a text longer than its message", 0, cut_text},
        {"a new password that is no hash", 1,
         request(Request::REGISTER_PASSWORD).put(std::string("clave en claro"))},
        {"a second new password", 2,
         request(Request::REGISTER_PASSWORD).put(new_password_hash("otra", 4))},
        {"a file beyond the course's", 3,
         request(Request::CREATE_FILE).put(int64_t{2}).put(int64_t{0})},
        {"a negative file position", 3,
         request(Request::CREATE_FILE).put(int64_t{-1}).put(int64_t{0})},
        {"a file without its size", 3, request(Request::CREATE_FILE).put(int64_t{0})},
        {"a file announced larger than the largest", 3,
         request(Request::CREATE_FILE).put(int64_t{0}).put(DEFAULT_FILE_MAX + 1)},
        {"a file of a negative size", 3,
         request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{-1})},
        {"a commit before every file", 3, commit_of("")},
        {"a comment with a control character", 4, commit_of("a\nb")},
        {"a file larger than the largest", 4, commit_of("", DEFAULT_FILE_MAX + 1)},
        {"a digest that is none", 4, commit_of("", 1, std::string(64, 'Z'))},
        {"sizes that are not the files' (the quota counts them)", 4, commit_of("", 5)},
        {"a file made twice", 4, request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{0})},
        {"an unknown request", 0, ChannelMessage(0x7f)},
        {"a request with fields left over", 2, request(Request::OPEN_STAGING).put(int64_t{1})},
        {"a check when the server has none", 4, request(Request::RUN_CHECK).put(int64_t{1000})},
    };
    for (const Misstep& misstep : missteps) {
        SCOPED_TRACE(misstep.name);
        KeeperRun run;
        ASSERT_TRUE(run.start());
        if (misstep.stage == 1) {
            ASSERT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("A1"))),
                      static_cast<int>(Reply::NEW));
        }
        if (misstep.stage >= 2) {
            ASSERT_TRUE(run.register_as("A1"));
        }
        if (misstep.stage == 3) {
            ASSERT_EQ(run.ask(request(Request::OPEN_STAGING)), static_cast<int>(Reply::DONE));
        }
        if (misstep.stage == 4) {
            ASSERT_TRUE(run.stage_files());
        }
        EXPECT_EQ(run.ask(misstep.message), REFUSED);
        EXPECT_TRUE(run.channel_ended());
        run.finish();
        for (const auto& [path, what] : run.disk.tree()) {
            EXPECT_EQ(path.find("/.staging-"), std::string::npos) << "left behind: " << path;
            EXPECT_EQ(path.find("/0001"), std::string::npos) << "committed: " << path;
        }
        EXPECT_EQ(run.disk.open_handles(), 0u);
    }
}

TEST_F(KeeperTest, ADescriptorASessionAttachesIsClosedNeverKept) {
    KeeperRun run;
    ASSERT_TRUE(run.start());
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("A1")), nullptr, pipe_ends[0]),
              static_cast<int>(Reply::NEW));
    close(pipe_ends[0]);
    // With the keeper's copy closed too, the pipe has no reader left.
    struct pollfd writer = {pipe_ends[1], POLLOUT, 0};
    ASSERT_EQ(poll(&writer, 1, 1000), 1);
    EXPECT_NE(writer.revents & POLLERR, 0) << "the keeper kept the descriptor";
    close(pipe_ends[1]);
}

constexpr unsigned char DONE = static_cast<unsigned char>(Reply::DONE);
constexpr unsigned char OVER_QUOTA = static_cast<unsigned char>(Reply::OVER_QUOTA);
constexpr unsigned char NO_SPACE = static_cast<unsigned char>(Reply::NO_SPACE);

// Returns the operations in disk's log since the first from that store something: a file or its
// bytes, a name, a staging folder.
std::vector<std::string> creations(const MemoryDisk& disk, size_t from) {
    std::vector<std::string> made;
    std::vector<std::string> log = disk.log();
    for (size_t i = from; i < log.size(); ++i) {
        const std::string& operation = log[i];
        bool stores = false;
        for (const char* kind : {"create_file ", "write ", "rename_", "link ", "symlink "})
            stores = stores || operation.rfind(kind, 0) == 0;
        if (stores || (operation.rfind("make_folder ", 0) == 0 &&
                       operation.find(".staging-") != std::string::npos))
            made.push_back(operation);
    }
    return made;
}

// Commits a first version of A1 on disk, of two files of 50 bytes, without a quota.
void commit_first_version(MemoryDisk* disk) {
    KeeperRun run(disk);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.register_as("A1"));
    ASSERT_TRUE(run.stage_files(50));
    ASSERT_EQ(run.ask(commit_of("", 50)), DONE);
}

TEST_F(KeeperTest, AnIdentifierAtOrOverItsQuotaHasNothingStagedNotEvenAFolder) {
    MemoryDisk disk(ROOT);
    commit_first_version(&disk);
    auto before = disk.tree();
    // The staff lowered -q to what A1 holds, or below it.
    for (int64_t quota : {100, 60}) {
        SCOPED_TRACE(quota);
        KeeperRun run(&disk);
        run.options().quota = quota;
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.sign_in_as("A1"));
        size_t from = disk.operations();
        EXPECT_EQ(run.ask(request(Request::OPEN_STAGING)), OVER_QUOTA);
        EXPECT_EQ(creations(disk, from), std::vector<std::string>{});
        // Nothing more is served: no file can be asked for after the refusal.
        EXPECT_EQ(run.ask(request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{0})), REFUSED);
        run.finish();
        EXPECT_EQ(disk.tree(), before);
    }
}

TEST_F(KeeperTest, AFileBeyondTheRoomLeftIsNeverCreatedAndTheNextThatFitsIs) {
    MemoryDisk disk(ROOT);
    commit_first_version(&disk);
    KeeperRun run(&disk);
    run.options().quota = 150; // 100 held: 50 left for the whole submission
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.sign_in_as("A1"));
    ChannelMessage reply;
    int64_t held = -1;
    ASSERT_EQ(run.ask(request(Request::OPEN_STAGING), &reply), DONE);
    ASSERT_TRUE(reply.take(&held));
    EXPECT_EQ(held, 100);
    // What is on file comes with it, for the student to see before any upload.
    std::string on_file;
    ASSERT_TRUE(reply.take(&on_file, CHANNEL_MESSAGE_MAX));
    EXPECT_EQ(on_file.rfind("Su ultima entrega guardada es la version 0001, del ", 0), 0u)
        << on_file;
    size_t from = disk.operations();
    EXPECT_EQ(run.ask(request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{51})), OVER_QUOTA);
    EXPECT_EQ(creations(disk, from), std::vector<std::string>{});
    int64_t handle = -1;
    ASSERT_EQ(run.ask(request(Request::CREATE_FILE).put(int64_t{1}).put(int64_t{50}), &reply),
              DONE);
    ASSERT_TRUE(reply.take(&handle));
    EXPECT_EQ(disk.close(static_cast<int>(handle)), 0);
}

// Registers identifier as a new one from peer, counted in registrations. Returns the kind of the
// keeper's answer to the identifier, or of its registration when the identifier was taken.
unsigned char register_from(NewIdentifiers* registrations, const std::string& peer,
                            const std::string& identifier, bool roster = false) {
    KeeperRun run(nullptr, registrations, peer);
    if (roster) {
        run.options().roster_path = "lista.txt";
        run.options().first_come = true;
        run.options().roster = {"A1", "A2", "A3", "A4"};
    }
    run.options().new_identifiers = 2;
    if (!run.start())
        return 0;
    unsigned char identified = run.ask(request(Request::IDENTIFY).put(identifier));
    if (identified != static_cast<unsigned char>(Reply::NEW))
        return identified;
    return run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("clave1", 6)));
}

TEST_F(KeeperTest, NewIdentifiersFromOneAddressAreCappedWithoutARosterOnly) {
    constexpr unsigned char TOO_MANY = static_cast<unsigned char>(Reply::TOO_MANY_NEW);
    NewIdentifiers registrations;
    // A session that identifies a new identifier and leaves without registering it counts
    // nothing.
    {
        KeeperRun run(nullptr, &registrations, "192.0.2.7:4000");
        run.options().new_identifiers = 2;
        ASSERT_TRUE(run.start());
        ASSERT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("A9"))),
                  static_cast<unsigned char>(Reply::NEW));
    }
    EXPECT_EQ(registrations.addresses(), 0u);
    EXPECT_EQ(register_from(&registrations, "192.0.2.7:4001", "A1"), DONE);
    EXPECT_EQ(register_from(&registrations, "192.0.2.7:4002", "A2"), DONE);
    // Whatever its port.
    EXPECT_EQ(register_from(&registrations, "192.0.2.7:4003", "A3"), TOO_MANY);
    EXPECT_EQ(register_from(&registrations, "192.0.2.8:4000", "A3"), DONE);
    // The roster bounds the identifiers by itself.
    EXPECT_EQ(register_from(&registrations, "192.0.2.7:4004", "A4", true), DONE);
    EXPECT_EQ(registrations.addresses(), 2u);
}

TEST(NewIdentifiersTest, ACountLastsAnHourAndIsThenForgotten) {
    NewIdentifiers registrations;
    auto start = NewIdentifiers::Clock::time_point{} + std::chrono::hours(5);
    EXPECT_TRUE(registrations.reserve("192.0.2.7", 2, start));
    EXPECT_TRUE(registrations.reserve("192.0.2.7", 2, start + std::chrono::minutes(30)));
    EXPECT_FALSE(registrations.reserve("192.0.2.7", 2, start + std::chrono::minutes(59)));
    EXPECT_TRUE(registrations.reserve("192.0.2.7", 2, start + std::chrono::minutes(60)));
    EXPECT_FALSE(registrations.reserve("192.0.2.7", 2, start + std::chrono::minutes(89)));
    registrations.release("192.0.2.7");
    EXPECT_TRUE(registrations.reserve("192.0.2.7", 2, start + std::chrono::minutes(89)));
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(registrations.reserve("198.51.100." + std::to_string(i), 2,
                                          start + std::chrono::minutes(100)));
    EXPECT_EQ(registrations.addresses(), 1001u);
    // An hour after the last, nothing is kept of any of them.
    EXPECT_TRUE(registrations.reserve("203.0.113.1", 2, start + std::chrono::minutes(160)));
    EXPECT_EQ(registrations.addresses(), 1u);
    EXPECT_EQ(address_of("192.0.2.7:4000"), "192.0.2.7");
    EXPECT_EQ(address_of("local"), "local");
}

TEST_F(KeeperTest, BelowTheFreeSpaceFloorNothingNewIsRegisteredStagedOrCommitted) {
    constexpr int64_t TOTAL = 100000;
    MemoryDisk disk(ROOT);
    commit_first_version(&disk);
    auto before = disk.tree();
    struct Case {
        const char* name;
        SpaceFloor floor;
        int64_t free;
        bool signed_in;    // a known identifier (A1) rather than a new one (B2)
        int files_created; // before the free space drops to free
    };
    // The floors: 1000 bytes, or 1 % of the file system.
    const Case cases[] = {
        {"a new identifier", {1000, -1}, 999, false, -1},
        {"a new identifier, by a percentage", {-1, 1}, 999, false, -1},
        {"the staging folder", {1000, -1}, 999, true, -1},
        {"a file that would go below it", {-1, 1}, 1050, true, 0},
        {"the commit", {1000, -1}, 999, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperRun run(&disk);
        run.options().space_floor = c.floor;
        ASSERT_TRUE(run.start());
        if (!c.signed_in) {
            disk.set_free_space(c.free, TOTAL);
            EXPECT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("B2"))), NO_SPACE);
            EXPECT_EQ(run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("c", 1))),
                      REFUSED);
        } else {
            ASSERT_TRUE(run.sign_in_as("A1"));
            if (c.files_created == 0) {
                ASSERT_EQ(run.ask(request(Request::OPEN_STAGING)), DONE);
            }
            if (c.files_created == 2) {
                ASSERT_TRUE(run.stage_files(0));
            }
            disk.set_free_space(c.free, TOTAL);
            size_t from = disk.operations();
            if (c.files_created < 0)
                EXPECT_EQ(run.ask(request(Request::OPEN_STAGING)), NO_SPACE);
            else if (c.files_created == 0)
                EXPECT_EQ(run.ask(request(Request::CREATE_FILE).put(int64_t{0}).put(int64_t{51})),
                          NO_SPACE);
            else
                EXPECT_EQ(run.ask(commit_of("")), NO_SPACE);
            EXPECT_EQ(creations(disk, from), std::vector<std::string>{});
        }
        run.finish();
        disk.set_free_space(TOTAL, TOTAL);
        EXPECT_EQ(disk.tree(), before);
    }
}

TEST_F(KeeperTest, ARegistrationWhileTheDiskFellBelowItsFloorIsRefused) {
    KeeperRun run;
    run.options().space_floor = {1000, -1};
    ASSERT_TRUE(run.start());
    ASSERT_EQ(run.ask(request(Request::IDENTIFY).put(std::string("A1"))),
              static_cast<unsigned char>(Reply::NEW));
    run.disk.set_free_space(999, 1 << 20);
    size_t from = run.disk.operations();
    EXPECT_EQ(run.ask(request(Request::REGISTER_PASSWORD).put(new_password_hash("clave1", 6))),
              NO_SPACE);
    EXPECT_EQ(creations(run.disk, from), std::vector<std::string>{});
    run.finish();
    EXPECT_EQ(run.disk.tree().count(ROOT + "/.claves/A1"), 0u);
}

} // namespace

TEST_F(KeeperTest, WithACheckTheCommitWaitsForItsRunAndARefusingCheckMustHavePassed) {
    // The memory disk has no folder for a sandbox to bind: each check there is one that could
    // not be run, which did not pass.
    struct Step {
        const char* name;
        bool refuses;        // -X rechazar
        int stage;           // 3: staging open; 4: both files made
        int64_t left;        // the milliseconds the session says it has
        int checks;          // the checks asked for before the commit
        unsigned char reply; // what the last request is answered
    };
    constexpr unsigned char DONE = static_cast<unsigned char>(Reply::DONE);
    const Step steps[] = {
        {"a check before every file", false, 3, 60000, 1, REFUSED},
        {"a check without time", false, 4, -5, 1, REFUSED},
        {"a second check", false, 4, 60000, 2, REFUSED},
        {"a commit without its check", false, 4, 60000, 0, REFUSED},
        {"a check that did not pass, recorded", false, 4, 60000, 1, DONE},
        {"a check that did not pass, refusing", true, 4, 60000, 1, REFUSED},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        KeeperRun run;
        run.options().check = {"/bin/true"};
        run.options().check_refuses = step.refuses;
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.register_as("A1"));
        if (step.stage == 3) {
            ASSERT_EQ(run.ask(request(Request::OPEN_STAGING)), DONE);
        } else {
            ASSERT_TRUE(run.stage_files());
        }
        unsigned char got = 0;
        for (int check = 0; check < step.checks && got != REFUSED; ++check) {
            ChannelMessage reply;
            got = run.ask(request(Request::RUN_CHECK).put(step.left), &reply);
            int64_t end = -1;
            if (got == static_cast<unsigned char>(Reply::CHECKED)) {
                EXPECT_TRUE(reply.take(&end) && end == static_cast<int64_t>(CheckEnd::NOT_RUN));
            }
        }
        if (got != REFUSED)
            got = run.ask(commit_of(""));
        EXPECT_EQ(got, step.reply);
        run.finish();
        if (step.reply == DONE) {
            EXPECT_NE(run.disk.tree()
                          .at(ROOT + "/A1/0001/entrega.txt")
                          .find("comprobacion: no realizada\n"),
                      std::string::npos);
            EXPECT_EQ(run.disk.tree()
                          .at(ROOT + "/A1/0001/comprobacion.txt")
                          .rfind("No se pudo abrir la entrega para comprobarla: ", 0),
                      0u);
        }
    }
}
