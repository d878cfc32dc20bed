// The storage folder as a server takes it at start-up: only the server's user may change it and
// its password folder, or another user of the machine could plant links in them, replace a
// password's hash or remove the students' work.
#pragma once

#include "server/store/disk.h"

#include <string>

// Checks that the disk's root folder and the password folder in it (made now, for the disk's
// user alone, when it is missing) are both folders of the disk's user that neither their group
// nor others may write. Returns 0, or -1 with refusal set to the text for the report, which
// says what is wrong and how to mend it.
int check_storage_folder(Disk& disk, const std::string& root, std::string* refusal);

// Checks the disk's root folder and the password folder in it, when there is one, as
// check_storage_folder does, without making anything. Returns 0, or -1 with refusal set.
int inspect_storage_folder(Disk& disk, const std::string& root, std::string* refusal);

// Lets the staff's group read what the disk's root holds: every folder of the disk's user under
// it (root, the identifiers', the versions', the password folder) is given to group, readable by
// it and set-group-ID, so that what is made in it later is the group's too; every file of the
// disk's user is given to group readable by it, but for the password hashes and the receipts'
// signing key, which stay for the disk's user alone. Links and the names of other users are left
// as they are. Returns 0, or -1 with refusal set to the text for the report.
int share_storage_folder(Disk& disk, const std::string& root, gid_t group, std::string* refusal);
