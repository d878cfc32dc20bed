// bench_upload_sink NAME CONNECTIONS: on each connection asks the client for the file NAME with
// OP_SEND_FILE, reads the answer header and the OP_DATA blocks up to the announced size, checks
// the frames (each block 1..DATA_BLOCK_SIZE bytes, the sizes adding up to the announced one,
// nothing past it), sends OP_CLOSE and prints "received S bytes in B blocks".
#include "bench_server.h"

#include "protocol/framing.h"
#include "protocol/io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The bytes read from the connection and not yet parsed: data[start..end).
struct ReceiveBuffer {
    int connection;
    size_t start;
    size_t end;
    alignas(PAGE_ALIGNMENT) unsigned char data[SINK_READ_SIZE];
};

// Takes the next size bytes of the stream, copied into dest unless dest is null.
// Returns 0, or -1 when the stream ends or fails first.
static int take(ReceiveBuffer* in, void* dest, size_t size) {
    auto* out = static_cast<unsigned char*>(dest);
    while (size > 0) {
        if (in->start == in->end) {
            ssize_t got = read_some(in->connection, in->data, SINK_READ_SIZE);
            if (got <= 0)
                return -1;
            in->start = 0;
            in->end = static_cast<size_t>(got);
        }
        size_t step = std::min(size, in->end - in->start);
        if (out != nullptr) {
            memcpy(out, in->data + in->start, step);
            out += step;
        }
        in->start += step;
        size -= step;
    }
    return 0;
}

// Returns -1 after printing what went wrong with the upload.
static int refuse(const char* what, long long value) {
    fprintf(stderr, "bench_upload_sink: %s (%lld)\n", what, value);
    return -1;
}

// Reads the answer and its blocks into the void and checks the frames.
// Returns 0, or -1 (after a message) when a frame is wrong or the stream ends early.
static int receive_upload(ReceiveBuffer* in) {
    MessageHeader header{};
    if (take(in, header.image, HEADER_SIZE) < 0)
        return refuse("no answer header", 0);
    if (header_opcode(header) != OP_SEND_FILE || header_length(header) < 0)
        return refuse("answer is not {OP_SEND_FILE, size}", header_opcode(header));
    long long announced = header_length(header);
    long long received = 0;
    long long blocks = 0;
    while (received < announced) {
        if (take(in, header.image, HEADER_SIZE) < 0)
            return refuse("stream ended after bytes", received);
        int32_t block = header_length(header);
        if (header_opcode(header) != OP_DATA)
            return refuse("not an OP_DATA block after bytes", received);
        if (block < 1 || block > DATA_BLOCK_SIZE || received + block > announced)
            return refuse("block size out of range", block);
        if (take(in, nullptr, static_cast<size_t>(block)) < 0)
            return refuse("block cut short after bytes", received);
        received += block;
        ++blocks;
    }
    if (in->start != in->end)
        return refuse("bytes past the announced size", static_cast<long long>(in->end - in->start));
    printf("received %lld bytes in %lld blocks\n", received, blocks);
    return 0;
}

// The file to ask for and the buffer that the connections share.
struct UploadRequest {
    const char* name;
    ReceiveBuffer buffer;
};

// Asks for the file, receives it and closes the connection with OP_CLOSE.
// Returns 0, or -1 when the request could not be sent or the upload was wrong.
static int serve_upload(int connection, void* context) {
    auto* request = static_cast<UploadRequest*>(context);
    ReceiveBuffer* in = &request->buffer;
    in->connection = connection;
    in->start = in->end = 0;
    auto length = static_cast<int32_t>(strlen(request->name));
    int status = send_message(connection, make_header(OP_SEND_FILE, length), request->name,
                              static_cast<size_t>(length));
    if (status < 0)
        perror("bench_upload_sink: sending the request");
    else
        status = receive_upload(in);
    send_close(Peer{connection});
    return status < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    int count = argc == 3 ? parse_count(argv[2]) : -1;
    if (count < 0 || strlen(argv[1]) >= LINE_BUFFER_SIZE) {
        fprintf(stderr, "Usage: bench_upload_sink NAME CONNECTIONS\n");
        return 2;
    }
    static UploadRequest request;
    request.name = argv[1];
    return run_server(count, serve_upload, &request);
}
