#include "commands/upload.h"

#include "protocol/framing.h"
#include "protocol/io.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Blocks read from the file at once and sent in one gather write, a header before each: the
// fewest writes whose buffer a 1 MiB file still fills (bench/README.md, "the batch").
constexpr int BLOCKS_PER_BATCH = 256;
constexpr size_t BATCH_SIZE = static_cast<size_t>(BLOCKS_PER_BATCH) * DATA_BLOCK_SIZE;
static_assert(2 * BLOCKS_PER_BATCH <= IOV_MAX, "one batch must fit one gather write");

// The batch buffer starts on a page, which the kernel copies into the socket fastest.
constexpr size_t BATCH_ALIGNMENT = 4096;

// The working storage of an upload: the file's bytes of one batch and the gather list that sends
// them. Static, so that its place is fixed and the stack stays small.
struct Batch {
    alignas(BATCH_ALIGNMENT) unsigned char data[BATCH_SIZE];
    struct iovec parts[2 * BLOCKS_PER_BATCH];
};
static Batch batch;

// Returns -1 after the notice that ends a cancelled submission.
static int cancelled() {
    printf("\nEntrega cancelada.\n");
    return -1;
}

// Returns -1 after the notice of a file that cannot be read as announced.
static int unrecoverable(const char* name) {
    printf("Error irrecuperable al acceder al fichero %s\n", name);
    return -1;
}

// Sends the next size bytes of file as OP_DATA blocks of DATA_BLOCK_SIZE, the last one shorter.
// Returns 0, or -1 when the file ends or fails early (after the notice) or a send fails.
static int send_content(int connection, int file, off_t size, const char* name) {
    // Every block but the last of the file is full, so one header image serves them all.
    const MessageHeader full = make_header(OP_DATA, DATA_BLOCK_SIZE);
    MessageHeader last{};
    for (off_t left = size; left > 0;) {
        size_t wanted = static_cast<size_t>(std::min<off_t>(left, BATCH_SIZE));
        if (read_full(file, batch.data, wanted) < 0)
            return unrecoverable(name);
        int count = 0;
        for (size_t offset = 0; offset < wanted; offset += DATA_BLOCK_SIZE, count += 2) {
            size_t block = std::min<size_t>(wanted - offset, DATA_BLOCK_SIZE);
            const MessageHeader* header = &full;
            if (block < DATA_BLOCK_SIZE) {
                last = make_header(OP_DATA, static_cast<int32_t>(block));
                header = &last;
            }
            batch.parts[count] = {const_cast<unsigned char*>(header->image), HEADER_SIZE};
            batch.parts[count + 1] = {batch.data + offset, block};
        }
        if (send_vector(connection, batch.parts, count) < 0)
            return -1;
        left -= static_cast<off_t>(wanted);
    }
    return 0;
}

// Announces the open file's size and sends its content. Returns 0, or -1 on failure.
static int upload(int connection, int file, const char* name) {
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return unrecoverable(name);
    if (status.st_size > INT32_MAX) {
        printf("\n\a\aEl fichero %s es demasiado grande para entregarlo\n", name);
        return cancelled();
    }
    auto size = static_cast<int32_t>(status.st_size);
    if (send_header(connection, make_header(OP_SEND_FILE, size)) < 0)
        return -1;
    return send_content(connection, file, size, name);
}

int handle_send_file(int connection, const MessageHeader& header) {
    int32_t length = header_length(header);
    if (length == 0)
        return -1;
    if (length < 0 || length >= LINE_BUFFER_SIZE) {
        printf("\n\a\aNombre de fichero no valido (%d bytes)\n", static_cast<int>(length));
        return cancelled();
    }
    char name[LINE_BUFFER_SIZE];
    if (read_full(connection, name, static_cast<size_t>(length)) < 0)
        return -1;
    name[length] = '\0';

    // O_NONBLOCK: a named pipe must not hold the open waiting for a writer; reads of a regular
    // file do not change.
    int file = open(name, O_RDONLY | O_NONBLOCK);
    if (file < 0) {
        printf("\n\a\aNo se puede abrir el fichero %s\n", name);
        return cancelled();
    }
    int status = upload(connection, file, name);
    close(file);
    return status;
}
