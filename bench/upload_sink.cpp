// bench_upload_sink NAME CONNECTIONS [CERTIFICATE KEY]: on each connection (TLS with the PEM
// certificate and key when they are given, as the server's sessions take it) asks the client for
// the file NAME with OP_SEND_FILE, reads the answer header and the OP_DATA blocks up to the
// announced size, checks the frames (each block 1..DATA_BLOCK_SIZE bytes, the sizes adding up to
// the announced one, nothing past it), sends OP_CLOSE and prints "received S bytes in B blocks".
#include "bench_server.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "protocol/tls/layer.h"
#include "protocol/tls/library.h"
#include "server/tls_context.h"

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>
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

// The file to ask for, the TLS context (nullptr for plain connections) and the buffer that the
// connections share.
struct UploadRequest {
    const char* name;
    SSL_CTX* encryption;
    ReceiveBuffer buffer;
};

// Asks for the file, receives it and closes the connection with OP_CLOSE.
// Returns 0, or -1 when the request could not be sent or the upload was wrong.
static int serve_request(int connection, UploadRequest* request) {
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

// Runs the server's handshake on connection, then serves the upload through its layer.
// Returns 0, or -1 when the handshake or the upload failed.
static int serve_encrypted(int connection, UploadRequest* request) {
    SSL* ssl = SSL_new(request->encryption);
    if (ssl == nullptr || SSL_set_fd(ssl, connection) != 1 ||
        run_handshake(Peer{connection}, ssl, SSL_accept) != 1) {
        fprintf(stderr, "bench_upload_sink: the handshake failed\n");
        SSL_free(ssl);
        return -1;
    }
    TlsLayer layer(ssl);
    if (attach_layer(connection, &layer) < 0) {
        fprintf(stderr, "bench_upload_sink: the connection's descriptor can have no layer\n");
        return -1;
    }
    int status = serve_request(connection, request);
    attach_layer(connection, nullptr);
    return status;
}

// Serves one connection, plain or encrypted as the request says. Returns 0, or -1.
static int serve_upload(int connection, void* context) {
    auto* request = static_cast<UploadRequest*>(context);
    return request->encryption != nullptr ? serve_encrypted(connection, request)
                                          : serve_request(connection, request);
}

// Returns the whole content of the file at path, or "" when it cannot be read.
static std::string file_text(const char* path) {
    std::string text;
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return text;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    fclose(file);
    return text;
}

int main(int argc, char** argv) {
    int count = argc == 3 || argc == 5 ? parse_count(argv[2]) : -1;
    if (count < 0 || strlen(argv[1]) >= LINE_BUFFER_SIZE) {
        fprintf(stderr, "Usage: bench_upload_sink NAME CONNECTIONS [CERTIFICATE KEY]\n");
        return 2;
    }
    // As in the server's sessions: a peer that has gone ends a send, not the process.
    signal(SIGPIPE, SIG_IGN);
    static UploadRequest request;
    request.name = argv[1];
    if (argc == 5) {
        // Started as the session's program starts it.
        std::string why = "no se puede preparar el cifrado";
        if (start_serving_tls_library() == 0)
            request.encryption = server_tls_context(file_text(argv[3]), file_text(argv[4]), &why);
        if (request.encryption == nullptr) {
            fprintf(stderr, "bench_upload_sink: %s\n", why.c_str());
            return 2;
        }
    }
    return run_server(count, serve_upload, &request);
}
