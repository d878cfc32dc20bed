/*
 * Receives one file from the client: it asks for it, judges the announced size, has the file made,
 * then streams the blocks through a store that writes and hashes them. A refusal is decided before
 * the first block but returned only after the last, so the conversation stays in step. Failures of
 * the exchange are noted in the waits at once, and stored gets its name and size only on success.
 */
#include "server/conversation/uploads.h"

#include "protocol/block_stream.h"
#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/conversation/content_store.h"
#include "server/conversation/limits.h"
#include "server/store/digest.h"

UploadResult receive_upload(SessionWaits* waits, const char* requested, const FileMaker& create,
                            FileWriter& writer, const std::string& name, const UploadRoom& room,
                            VersionFile* stored, const char** failure) {
    // This one wait covers both the request and the header that answers it.
    begin_wait(waits);
    if (send_payload(waits->peer, OP_SEND_FILE, requested) < 0) {
        note_failed_wait(waits);
        *failure = "no se pudo pedir el fichero";
        return UploadResult::BROKEN;
    }
    MessageHeader answer{};
    if (receive_header(waits->peer, &answer) < 0) {
        note_failed_wait(waits);
        *failure = "el cliente cerro la conexion sin enviarlo";
        return UploadResult::BROKEN;
    }
    int32_t size = header_length(answer);
    if (header_opcode(answer) != OP_SEND_FILE || size < 0) {
        *failure = "la respuesta no anuncia un fichero";
        return UploadResult::BROKEN;
    }

    // STORED stands here for "not refused so far".
    UploadResult refusal = UploadResult::STORED;
    int file = -1;
    // Both limits are inclusive: with room.space at 0, an empty file still passes.
    if (size > room.file_max)
        refusal = UploadResult::TOO_LARGE;
    else if (room.space >= 0 && size > room.space)
        refusal = UploadResult::OVER_QUOTA;
    else
        file = create(size, &refusal);
    // A file that the keeper refuses (or could not make) is received and thrown away all the same.
    if (file < 0 && refusal == UploadResult::STORED)
        refusal = UploadResult::NOT_WRITTEN;
    if (refusal == UploadResult::TOO_LARGE)
        *failure = "mayor que el maximo por fichero";
    else if (refusal == UploadResult::OVER_QUOTA)
        *failure = "supera el espacio del identificador";
    else if (refusal == UploadResult::NO_SPACE)
        *failure = "el disco ha llegado a su reserva de espacio libre";
    else if (refusal == UploadResult::NOT_WRITTEN)
        *failure = "no se pudo crear el fichero";
    Sha256 digest;
    // A store without the memory for its ring still receives the upload to its end, keeping
    // nothing, so that the client reads the refusal.
    ContentStore store(writer, file, &digest);
    bool received = receive_blocks(
                        waits->peer, size, &store, [waits] { begin_wait(waits); }, failure) == 0;
    // Noted before finishing, syncing and closing, which could change errno.
    if (!received)
        note_failed_wait(waits);
    // finish() stands first so that it runs even after a broken reception; the sync is then
    // skipped.
    bool written = store.finish() && received && writer.sync(file) == 0;
    // A file that was made is closed on every path, and a failed close counts as not written.
    if (file >= 0 && writer.close(file) != 0)
        written = false;
    if (!received)
        return UploadResult::BROKEN;
    if (refusal != UploadResult::STORED)
        return refusal;
    // An empty digest marks the failure, whether the writing or the hashing failed.
    stored->sha256 = written ? digest.finish() : "";
    if (stored->sha256.empty()) {
        *failure =
            store.usable() ? "no se pudo escribir el fichero" : "no hubo memoria para recibirlo";
        return UploadResult::NOT_WRITTEN;
    }
    stored->name = name;
    stored->size = size;
    return UploadResult::STORED;
}
