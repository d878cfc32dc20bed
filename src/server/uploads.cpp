/*
 * Fetches one file from the client into a staged version: a request, an announced size, then data
 * blocks. receive_upload sends the path, checks the answer against the room left, and has
 * receive_content feed the blocks to the file and the digest. A refused file, or one that cannot
 * be created, still has its content received with -1 as the handle, so the connection stays in
 * step.
 */
#include "server/uploads.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/block_stream.h"
#include "server/content_store.h"
#include "server/digest.h"
#include "server/limits.h"

#include <cstring>
#include <unistd.h>

// Receives size bytes of OP_DATA blocks, writing them to file and digest unless file is -1.
// A failed write closes the file and makes it -1. Returns 0 when the blocks came as the
// protocol says, or -1 with failure set.
static int receive_content(int connection, int32_t size, int* file, Sha256* digest,
                           const char** failure) {
    ContentStore store(*file, digest);
    int status = receive_blocks(connection, size, &store, failure);
    // finish runs whatever the status, as it comes first in the condition. The -1 tells the caller
    // that the handle is already closed.
    if (!store.finish() && *file >= 0) {
        close(*file);
        *file = -1;
    }
    return status;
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
    // A negative space sets no limit. With file_max 1000 and space 500, 800 bytes give OVER_QUOTA
    // and 1200 give TOO_LARGE.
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
    // A broken transfer outranks a refusal chosen above.
    if (receive_content(connection, size, &file, &digest, failure) < 0) {
        if (file >= 0)
            close(file);
        return UploadResult::BROKEN;
    }
    if (refusal != UploadResult::STORED)
        return refusal;
    // An error from fsync or close leaves the hash empty, which the test below takes as not
    // written.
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
