#include "commands/upload.h"

#include "protocol/framing.h"
#include "protocol/io.h"

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The working storage of an upload, static so that its place is fixed and the stack stays small.
static SendBatch batch;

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

// The content of an open file, read a batch at a time; a file that ends or fails early is
// noticed to the user.
class FileSource final : public UploadSource {
  public:
    FileSource(int file, const char* name) : file_(file), name_(name) {}

    // Returns room holding the file's next size bytes, or nullptr after the notice when they
    // cannot be read.
    const unsigned char* next(unsigned char* room, size_t size) override {
        if (read_full(file_, room, size) < 0) {
            unrecoverable(name_);
            return nullptr;
        }
        return room;
    }

  private:
    int file_;
    const char* name_;
};

// Announces the open file's size and sends its content. Returns 0, or -1 on failure.
static int upload(int connection, int file, const char* name) {
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return unrecoverable(name);
    if (status.st_size > INT32_MAX) {
        printf("\n\a\aEl fichero %s es demasiado grande para entregarlo\n", name);
        return cancelled();
    }
    FileSource source(file, name);
    return send_upload(connection, static_cast<int32_t>(status.st_size), &source, &batch);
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
