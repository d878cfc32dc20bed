#include "server/uploads.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/limits.h"
#include "server/storage.h"

#include <cstring>

// Returns -1 after recording why the upload failed.
static int fail(const char** failure, const char* why) {
    *failure = why;
    return -1;
}

// Receives size bytes of OP_DATA blocks into file. Returns 0, or -1 with failure set.
static int receive_content(int connection, int file, int32_t size, const char** failure) {
    char block[DATA_BLOCK_SIZE];
    for (int32_t left = size; left > 0;) {
        begin_wait();
        int got = receive_data_block(connection, block, sizeof block);
        // The client never sends an empty block; refusing them bounds the work of a session.
        if (got <= 0)
            return fail(failure, "la conexion termino o llego un bloque de datos no valido");
        if (got > left)
            return fail(failure, "llegaron mas datos de los anunciados");
        if (write_full(file, block, static_cast<size_t>(got)) < 0)
            return fail(failure, "no se pudo escribir el fichero");
        left -= got;
    }
    return 0;
}

int64_t receive_upload(int connection, const char* requested, const std::string& folder,
                       const std::string& name, const char** failure) {
    size_t name_length = strlen(requested);
    begin_wait();
    if (send_message(connection, make_header(OP_SEND_FILE, static_cast<int32_t>(name_length)),
                     requested, name_length) < 0)
        return fail(failure, "no se pudo pedir el fichero");
    MessageHeader answer{};
    if (receive_header(connection, &answer) < 0)
        return fail(failure, "el cliente cerro la conexion sin enviarlo");
    int32_t size = header_length(answer);
    if (header_opcode(answer) != OP_SEND_FILE || size < 0)
        return fail(failure, "la respuesta no anuncia un fichero");

    std::string temporary;
    int file = open_temporary(folder, &temporary);
    if (file < 0)
        return fail(failure, "no se pudo crear el fichero");
    if (receive_content(connection, file, size, failure) < 0) {
        discard_temporary(file, temporary);
        return -1;
    }
    if (commit_temporary(file, temporary, folder + "/" + name) < 0)
        return fail(failure, "no se pudo guardar el fichero");
    return size;
}
