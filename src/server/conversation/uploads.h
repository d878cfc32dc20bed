// One file upload, received from the client into a staged version.
#pragma once

#include "server/conversation/limits.h"
#include "server/store/disk.h"
#include "server/store/manifest.h"

#include <cstdint>
#include <functional>
#include <string>

// What one upload may take.
struct UploadRoom {
    int64_t file_max; // the largest file accepted
    int64_t space;    // the bytes the identifier may still store (never below 0); negative: no
                      // limit
};

// How an upload ended.
enum class UploadResult {
    STORED,      // the announced bytes arrived whole and are on disk
    BROKEN,      // the client's answer or blocks broke off or did not fit the protocol
    TOO_LARGE,   // announced above room.file_max: received and thrown away
    OVER_QUOTA,  // announced above room.space, or refused by the keeper for the quota: received
                 // and thrown away
    NO_SPACE,    // the keeper keeps the disk's free space: received and thrown away
    NOT_WRITTEN, // the server could not write it (a full disk, no memory): the rest was thrown away
};

// Makes the file for an upload of size bytes. Returns its handle, or -1, with refused set to
// UploadResult::OVER_QUOTA or NO_SPACE when the keeper refused it (and left as it is when the
// file could not be made).
using FileMaker = std::function<int(int64_t size, UploadResult* refused)>;

// Asks the client on the session's waits for the file requested (its path on the client's
// machine), each answer and block within a wait of its own, and stores its content, synced to
// disk, in the file that create makes once the size is announced (a handle of writer), as name with
// its size and SHA-256 in stored. An upload that is refused is still
// received to its end, so that the client reads the explanation that follows. Returns how it
// ended, with failure set to why when it was not stored (and the limit that ended it noted in
// waits when one did).
UploadResult receive_upload(SessionWaits* waits, const char* requested, const FileMaker& create,
                            FileWriter& writer, const std::string& name, const UploadRoom& room,
                            VersionFile* stored, const char** failure);
