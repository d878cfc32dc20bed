// A session's requests to the keeper, over its channel (see server/channel.h), one function per
// request. Each waits for the keeper's reply; a channel that fails or a reply that makes no sense
// is answered as Reply::FAILED, with errno set.
#pragma once

#include "protocol/io.h"
#include "server/channel.h"
#include "server/check/verdict.h"
#include "server/deadlines.h"
#include "server/store/manifest.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What the keeper tells of an identifier that it takes.
struct Identified {
    std::string setting;    // its password's setting, when it has one
    std::string identifier; // as it is stored: the roster's spelling
    Deadlines dates;        // its own dates, or the course's
    bool extended = false;  // its dates are its own
};

// Asks whether identifier may hand in. Returns Reply::KNOWN (identified then holds all of it),
// NEW (all but the setting), CLOSED (its cutoff has passed, then in identified's dates),
// NOT_LISTED, NO_SPACE or TOO_MANY_NEW (a new one that may not be made now) or FAILED.
Reply keeper_identify(int channel, const std::string& identifier, Identified* identified);

// Asks whether hash is the identifier's password, or its enrolment code, while watching stop
// (-1: nothing), readable once the server is stopping: the keeper may hold the answer for a
// pause against guessing. The student's hang-up is not watched: a guesser who leaves holds the
// pause as one who waits. Returns Reply::DONE, CODE_ACCEPTED (with reset set when the code
// replaced a password), WRONG or FAILED (ECANCELED: the stop gave up the wait, and the keeper
// still holds the check: keeper_leave ends it).
Reply keeper_check_password(int channel, const std::string& hash, int stop, bool* reset);

// Asks the keeper to keep hash as the identifier's first password. Returns Reply::DONE, TAKEN
// (the setting of the password that came first then in setting), NO_SPACE or FAILED.
Reply keeper_register_password(int channel, const std::string& hash, std::string* setting);

// Asks for the staging folder. Returns Reply::DONE, with the bytes that the versions kept beside
// a new one hold in held and what the identifier has on file, as the student is told it, in
// on_file (empty when it could not be told); OVER_QUOTA (the identifier has no room left),
// NO_SPACE or FAILED.
Reply keeper_open_staging(int channel, int64_t* held, std::string* on_file);

// Asks for the course's file of position index in the staging folder, for the size the client
// announced. Returns its handle (a descriptor, or a handle of the keeper's disk when that has no
// descriptors), or -1 with refused set to why: Reply::OVER_QUOTA, NO_SPACE, or FAILED with errno
// set.
int keeper_create_file(int channel, size_t index, int64_t size, Reply* refused);

// What the session does with each place in the queue that the keeper tells while its check
// waits: the place (1 first) and the wait expected. Returns 0, or -1 when the student could not
// be told, which gives up the wait.
using QueueNotice = std::function<int(int place, std::chrono::milliseconds expected)>;

// Asks the keeper to run the course's check over the staged files, within left, the time the
// session has left, calling told with each place in the queue. While the check waits or runs it
// also watches client: its connection for the student's hang-up and its cancelling descriptor
// for the server's stop. Returns Reply::CHECKED with run set; or FAILED, with errno ECANCELED
// when the session gave up the wait (a hang-up, a stop, told failed; the keeper is then still
// busy with the check: keeper_leave ends it), set otherwise as the channel left it.
Reply keeper_run_check(int channel, std::chrono::milliseconds left, const Peer& client,
                       const QueueNotice& told, CheckRun* run);

// Asks the keeper to commit the staged files, described by record's files (in the course's
// order) and comment, with the check's result when there is one. Returns Reply::DONE (record's
// number, time and minutes late then set, and receipt to the signed receipt), OVER_QUOTA,
// NO_SPACE, UNCERTAIN (record's number set, and errno) or FAILED.
Reply keeper_commit(int channel, VersionRecord* record, std::string* receipt);

// Asks the keeper to remove the staging folder.
void keeper_discard(int channel);

// Ends the channel in both directions without a request, for a session that leaves while the
// keeper is busy with its request: the keeper stops its check or gives up its place in the
// queue, ends a pause against guessing, and removes the staging folder at once. The descriptor
// stays open for its owner.
void keeper_leave(int channel);
