// A session's requests to the keeper, over its channel (see server/channel.h), one function per
// request. Each waits for the keeper's reply; a channel that fails or a reply that makes no sense
// is answered as Reply::FAILED, with errno set.
#pragma once

#include "server/channel.h"
#include "server/store/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Asks whether identifier may hand in. Returns Reply::KNOWN (its password's setting then in
// setting), NEW, NOT_LISTED, NO_SPACE or TOO_MANY_NEW (a new one that may not be made now) or
// FAILED.
Reply keeper_identify(int channel, const std::string& identifier, std::string* setting);

// Asks whether hash is the identifier's password, or its enrolment code. Returns Reply::DONE,
// CODE_ACCEPTED (with reset set when the code replaced a password), WRONG or FAILED.
Reply keeper_check_password(int channel, const std::string& hash, bool* reset);

// Asks the keeper to keep hash as the identifier's first password. Returns Reply::DONE, TAKEN
// (the setting of the password that came first then in setting), NO_SPACE or FAILED.
Reply keeper_register_password(int channel, const std::string& hash, std::string* setting);

// Asks for the staging folder. Returns Reply::DONE, with the bytes that the versions kept beside
// a new one hold in held, OVER_QUOTA (the identifier has no room left), NO_SPACE or FAILED.
Reply keeper_open_staging(int channel, int64_t* held);

// Asks for the course's file of position index in the staging folder, for the size the client
// announced. Returns its handle (a descriptor, or a handle of the keeper's disk when that has no
// descriptors), or -1 with refused set to why: Reply::OVER_QUOTA, NO_SPACE, or FAILED with errno
// set.
int keeper_create_file(int channel, size_t index, int64_t size, Reply* refused);

// Asks the keeper to commit the staged files, described by record's files (in the course's
// order) and comment. Returns Reply::DONE (record's number, time and late mark then set),
// OVER_QUOTA, NO_SPACE, UNCERTAIN (record's number set, and errno) or FAILED.
Reply keeper_commit(int channel, VersionRecord* record);

// Asks the keeper to remove the staging folder.
void keeper_discard(int channel);
