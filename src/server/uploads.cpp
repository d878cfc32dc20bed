#include "server/uploads.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/block_stream.h"
#include "server/digest.h"
#include "server/limits.h"

#include <cstring>
#include <unistd.h>

// Where the content of an upload goes: its file and its digest, until a write fails.
struct ContentTarget {
    int* file; // made -1 (and closed) when a write fails
    Sha256* digest;
};

// Writes the bytes to the target's file and adds them to its digest, unless the file has
// already failed; a failed write closes the file and makes it -1.
static void store_content(void* context, const char* bytes, size_t count) {
    auto* target = static_cast<ContentTarget*>(context);
    if (*target->file >= 0 && (write_full(*target->file, bytes, count) < 0 ||
                               target->digest->add(bytes, count) < 0)) {
        close(*target->file);
        *target->file = -1;
    }
}

// Receives size bytes of OP_DATA blocks, writing them to file and digest unless file is -1.
// A failed write makes file -1 for the rest of the blocks. Returns 0 when the blocks came as
// the protocol says, or -1 with failure set.
static int receive_content(int connection, int32_t size, int* file, Sha256* digest,
                           const char** failure) {
    ContentTarget target{file, digest};
    return receive_blocks(connection, size, store_content, &target, failure);
}

UploadResult receive_upload(int connection, const char* requested, StagedVersion* staged,
                            const std::string& name, const UploadRoom& room, VersionFile* stored,
                            const char** failure) {
    size_t name_length = strlen(requested);
    begin_wait();
    if (send_message(connection, make_header(OP_SEND_FILE, static_cast<int32_t>(name_length)),
                     requested, name_length) < 0) {
        *failure = "no se pudo pedir el fichero";
        return UploadResult::BROKEN;
    }
    MessageHeader answer{};
    if (receive_header(connection, &answer) < 0) {
        *failure = "el cliente cerro la conexion sin enviarlo";
        return UploadResult::BROKEN;
    }
    int32_t size = header_length(answer);
    if (header_opcode(answer) != OP_SEND_FILE || size < 0) {
        *failure = "la respuesta no anuncia un fichero";
        return UploadResult::BROKEN;
    }

    UploadResult refusal = UploadResult::STORED;
    if (size > room.file_max) {
        refusal = UploadResult::TOO_LARGE;
        *failure = "mayor que el maximo por fichero";
    } else if (room.space >= 0 && size > room.space) {
        refusal = UploadResult::OVER_QUOTA;
        *failure = "supera el espacio del identificador";
    }
    int file = refusal == UploadResult::STORED ? staged->create_file(name) : -1;
    bool opened = file >= 0;
    Sha256 digest;
    if (receive_content(connection, size, &file, &digest, failure) < 0) {
        if (file >= 0)
            close(file);
        return UploadResult::BROKEN;
    }
    if (refusal != UploadResult::STORED)
        return refusal;
    bool written = file >= 0 && fsync(file) == 0;
    if (file >= 0 && close(file) != 0)
        written = false;
    stored->sha256 = written ? digest.finish() : "";
    if (!opened || stored->sha256.empty()) {
        *failure = "no se pudo escribir el fichero";
        return UploadResult::NOT_WRITTEN;
    }
    stored->name = name;
    stored->size = size;
    return UploadResult::STORED;
}
