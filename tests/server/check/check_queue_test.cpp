// The checks' turns under deadline pressure: at most the set number run at once, the others are
// told their place and the wait to expect, and a check that cannot start within its session's
// time fails with a text, never a hang.
#include "server/check/check_turn.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/wire_client.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

// Returns true when the text tells a place in the queue and the wait expected.
bool tells_a_place(const std::string& text) {
    size_t place = text.find("Su comprobacion espera turno: es la ");
    return place != std::string::npos &&
           text.find(" de la cola; espera prevista: unos ", place) != std::string::npos;
}

} // namespace

TEST(CheckQueueTest, SixtyFourStudentsAtOnceAllCompleteAndThoseWhoWaitAreToldTheirPlace) {
    ScratchFolder scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string store = scratch / "entregas";
    // A check of two seconds that takes no processor: eight at once take 16 s in all.
    const std::string check = write_file(scratch / "comprobar.sh", "#!/bin/sh\nsleep 2\n");
    chmod(check.c_str(), 0755);
    ServerProcess server({"-d", store, "-t", "120", "-u", "100", "-A", "100", "-x", check,
                          "--comprobaciones", "8", "tarea.s"});
    ASSERT_NE(server.port(), 0) << server.report();
    constexpr int STUDENTS = 64;
    std::vector<std::string> texts(STUDENTS);
    std::vector<std::thread> students;
    for (int i = 0; i < STUDENTS; ++i)
        students.emplace_back([&, i] {
            texts[static_cast<size_t>(i)] =
                hand_in_one_file(server.port(), "Q" + std::to_string(i), "exit 0\n");
        });
    for (std::thread& student : students)
        student.join();
    int told = 0;
    for (int i = 0; i < STUDENTS; ++i) {
        const std::string& text = texts[static_cast<size_t>(i)];
        ASSERT_NE(text.find("Comprobacion superada ("), std::string::npos)
            << i << ": " << text << server.report();
        told += tells_a_place(text) ? 1 : 0;
    }
    // Eight run at once: those who come while they run wait, and are told so.
    EXPECT_GE(told, 1);
}

namespace {

using std::chrono::milliseconds;

// What the checks of a queue were told, in order, as "name place expected".
struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    // Returns what tells name its place.
    CheckQueue::Told told(const std::string& name) {
        return [this, name](int place, milliseconds expected) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(name + " " + std::to_string(place) + " " +
                           std::to_string(expected.count()));
            changed.notify_all();
        };
    }
    // Waits until count notices have come. Returns whether they came.
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen.size() >= count; });
    }
};

} // namespace

TEST(CheckQueueTest, TurnsGoInOrderWithTheirPlacesAndAWaitPastItsTimeGivesUp) {
    CheckQueue queue(1, milliseconds(1000));
    Notices notices;
    auto far = CheckQueue::Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(queue.enter(far, notices.told("A")));
    bool b_in = false, c_in = false;
    std::thread b([&] { b_in = queue.enter(far, notices.told("B")); });
    ASSERT_TRUE(notices.wait_for(1));
    std::thread c([&] { c_in = queue.enter(far, notices.told("C")); });
    ASSERT_TRUE(notices.wait_for(2));
    // One that cannot wait long gives up, and leaves the others' places as they were.
    EXPECT_FALSE(queue.enter(CheckQueue::Clock::now() + milliseconds(50), notices.told("D")));
    ASSERT_TRUE(notices.wait_for(3));
    // A's check took 200 ms: the mean of the times moves towards it.
    queue.leave(milliseconds(200));
    b.join();
    ASSERT_TRUE(notices.wait_for(4));
    queue.leave(milliseconds(200));
    c.join();
    queue.leave(milliseconds(200));
    EXPECT_TRUE(b_in);
    EXPECT_TRUE(c_in);
    EXPECT_EQ(notices.seen,
              (std::vector<std::string>{"B 1 1000", "C 2 2000", "D 3 3000", "C 1 800"}));
}

TEST(CheckQueueTest, ACheckThatCannotStartInItsSessionsTimeFailsWithATextAndNeverRuns) {
    ServerOptions options;
    options.check = {"/bin/false"};
    options.checks_at_once = 1;
    CheckQueue queue(1, milliseconds(1000));
    Notices notices;
    // The one turn is taken, and kept past the session's time.
    ASSERT_TRUE(queue.enter(CheckQueue::Clock::now(), notices.told("A")));
    bool started = false;
    CheckRun run =
        check_in_turn(options, queue, {"B2", "entregas"}, -1, CHECK_TIME_KEPT + milliseconds(600),
                      -1, notices.told("B"), [&] { started = true; });
    EXPECT_FALSE(started);
    EXPECT_EQ(run.end, CheckEnd::NOT_RUN);
    EXPECT_EQ(run.output, "La comprobacion no ha podido empezar a tiempo: el servidor tiene 1 "
                          "comprobaciones en curso y su sesion no tiene tiempo para esperar "
                          "mas.\n");
    EXPECT_EQ(notices.seen, std::vector<std::string>{"B 1 1000"});
    EXPECT_EQ(verdict_words(run), "no realizada");
    queue.leave(milliseconds(0));
}
