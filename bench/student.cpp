#include "student.h"

#include "bench_server.h"
#include "protocol/framing.h"
#include "protocol/io.h"
#include "protocol/tls/layer.h"
#include "protocol/tls/library.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

// The most commands one dialogue may take, so that a looping server cannot hold a student.
constexpr int COMMANDS_MAX = 100000;
// The largest text the server may show in one OP_DATA command.
constexpr int32_t TEXT_MAX = 1 << 20;
// The name that the server's certificate must hold: the address that every student connects to.
constexpr const char* SERVER_ADDRESS = "127.0.0.1";

using Clock = std::chrono::steady_clock;

// Returns the seconds since start.
static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the content of every uploaded batch: a fixed pattern, SEND_BATCH_SIZE bytes of it.
static const unsigned char* upload_pattern() {
    static unsigned char pattern[SEND_BATCH_SIZE];
    static bool made = [] {
        for (size_t i = 0; i < SEND_BATCH_SIZE; ++i)
            pattern[i] = static_cast<unsigned char>((i * 131 + 7) >> 3);
        return true;
    }();
    (void)made;
    return pattern;
}

// The content of every uploaded file: the pattern again for each batch, never copied.
class PatternSource final : public UploadSource {
  public:
    // Returns the pattern, whose first size bytes are the batch.
    const unsigned char* next(unsigned char*, size_t) override { return upload_pattern(); }
};

// Announces a file of the script's size and sends its content with the client's batching,
// pausing before the last byte when asked to. Returns 0, or -1 when a write fails.
static int send_file(int connection, const StudentScript& script, bool may_pause) {
    int64_t size = script.file_size;
    // Only the gather list is used: the content is the pattern's, so the room stays untouched.
    std::unique_ptr<SendBatch> batch(new SendBatch);
    PatternSource pattern;
    if (!may_pause || !script.before_last_byte || size == 0)
        return send_upload(connection, static_cast<int32_t>(size), &pattern, batch.get());
    if (announce_upload(connection, static_cast<int32_t>(size)) < 0 ||
        send_blocks(connection, size - 1, &pattern, batch.get()) < 0)
        return -1;
    script.before_last_byte();
    return send_blocks(connection, 1, &pattern, batch.get());
}

// Answers opcode (OP_IDENTIFIER, OP_PASSWORD, OP_SET_PASSWORD or OP_READ_LINE) as the script
// says: the identifier, the code or else the password, the new password, the comment. Returns
// 0, or -1 when the write fails.
static int answer(int connection, unsigned char opcode, const StudentScript& script) {
    const std::string& text = opcode == OP_IDENTIFIER                         ? script.identifier
                              : opcode == OP_PASSWORD && !script.code.empty() ? script.code
                              : opcode == OP_READ_LINE                        ? script.comment
                                                                              : script.password;
    return send_payload(connection, opcode, text);
}

// Reads and drops length bytes of payload. Returns 0, or -1.
static int skip_payload(int connection, int32_t length, int32_t limit) {
    static thread_local char sink[LINE_BUFFER_SIZE];
    if (length < 0 || length > limit)
        return -1;
    for (int32_t left = length; left > 0;) {
        size_t step = std::min<size_t>(static_cast<size_t>(left), sizeof sink);
        if (read_full(connection, sink, step) < 0)
            return -1;
        left -= static_cast<int32_t>(step);
    }
    return 0;
}

// Ends result with why, and returns it.
static StudentResult& failed(StudentResult& result, const char* why, Clock::time_point start) {
    result.failure = why;
    result.session_seconds = seconds_since(start);
    return result;
}

// Applies the bound to every read and write of connection.
static void bound_io(int connection, int timeout_seconds) {
    struct timeval limit {
        timeout_seconds, 0
    };
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One student's connection to the server: its socket and, over TLS, the layer on it. The layer
// is detached before the socket is closed, so that whoever gets the descriptor next starts plain.
class StudentConnection {
  public:
    explicit StudentConnection(int fd) : fd_(fd) {}
    ~StudentConnection() {
        if (layer_)
            attach_layer(fd_, nullptr);
        if (fd_ >= 0)
            close(fd_);
    }
    StudentConnection(const StudentConnection&) = delete;
    StudentConnection& operator=(const StudentConnection&) = delete;

    // Returns the socket's descriptor (-1 when the connection failed).
    int fd() const { return fd_; }

    // Runs the TLS handshake from context, the server's certificate checked for SERVER_ADDRESS,
    // and makes every later read and send go through the layer. Returns nullptr, or why not.
    const char* secure(SSL_CTX* context) {
        SSL* ssl = SSL_new(context);
        if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1 ||
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), SERVER_ADDRESS) != 1) {
            SSL_free(ssl);
            return "the TLS connection could not be prepared";
        }
        if (run_handshake(Peer{fd_}, ssl, SSL_connect) != 1) {
            SSL_free(ssl);
            return "the TLS handshake failed";
        }
        auto layer = std::make_unique<TlsLayer>(ssl);
        if (attach_layer(fd_, layer.get()) < 0)
            return "the connection's descriptor is beyond those that may have a layer";
        layer_ = std::move(layer);
        return nullptr;
    }

  private:
    int fd_;
    std::unique_ptr<TlsLayer> layer_;
};

SSL_CTX* student_tls_context(const char* authority_file) {
    // Started as the client starts it: the system's configuration file is not read.
    SSL_CTX* context = start_tls_library() == 0 ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (context == nullptr || prepare_tls_context(context) < 0 ||
        SSL_CTX_load_verify_file(context, authority_file) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

StudentResult run_student(int port, const StudentScript& script, int timeout_seconds,
                          SSL_CTX* encryption) {
    StudentResult result;
    Clock::time_point start = Clock::now();
    StudentConnection student(connect_loopback(port));
    int connection = student.fd();
    if (connection < 0)
        return failed(result, "connect", start);
    bound_io(connection, timeout_seconds);
    if (encryption != nullptr)
        if (const char* why = student.secure(encryption))
            return failed(result, why, start);
    Clock::time_point upload_start{};
    bool uploading = false;
    for (int commands = 0; commands < COMMANDS_MAX; ++commands) {
        MessageHeader header{};
        if (receive_header(connection, &header) < 0)
            return failed(result, "the connection ended before OP_CLOSE", start);
        if (uploading) {
            result.upload_seconds += seconds_since(upload_start);
            uploading = false;
        }
        int status = 0;
        switch (header_opcode(header)) {
        case OP_IDENTIFIER:
        case OP_SET_PASSWORD:
        case OP_PASSWORD:
        case OP_READ_LINE:
            status = answer(connection, header_opcode(header), script);
            break;
        case OP_SEND_FILE:
            status = skip_payload(connection, header_length(header), LINE_BUFFER_SIZE - 1);
            if (status == 0 && header_length(header) == 0)
                status = -1;
            if (status == 0) {
                upload_start = Clock::now();
                uploading = true;
                status = send_file(connection, script, result.files == 0);
                result.uploaded_bytes += script.file_size;
                ++result.files;
            }
            break;
        case OP_DATA:
            status = skip_payload(connection, header_length(header), TEXT_MAX);
            break;
        case OP_CLOSE:
            result.completed = true;
            result.session_seconds = seconds_since(start);
            return result;
        default: // redirections only talk to the user; unknown commands are ignored
            break;
        }
        if (status < 0)
            return failed(result, "an answer or a payload failed", start);
    }
    return failed(result, "too many commands", start);
}

SignIn sign_in_student(int port, const char* source, const StudentScript& script,
                       int timeout_seconds) {
    SignIn result;
    StudentConnection student(connect_loopback(port, source));
    int connection = student.fd();
    if (connection < 0)
        return result;
    bound_io(connection, timeout_seconds);
    Clock::time_point sent{};
    bool password_sent = false;
    for (int commands = 0; commands < COMMANDS_MAX; ++commands) {
        MessageHeader header{};
        if (receive_header(connection, &header) < 0) {
            result.answered = password_sent;
            break;
        }
        unsigned char opcode = header_opcode(header);
        if (opcode == OP_DATA) {
            if (skip_payload(connection, header_length(header), TEXT_MAX) < 0)
                break;
            continue;
        }
        // A code's new password follows it; without a code no password is set.
        bool setting = opcode == OP_SET_PASSWORD && !script.code.empty();
        if (password_sent && !setting) {
            result.answered = true;
            result.accepted = opcode == OP_SEND_FILE;
            break;
        }
        if ((opcode != OP_IDENTIFIER && opcode != OP_PASSWORD && !setting) ||
            answer(connection, opcode, script) < 0)
            break;
        if (opcode != OP_IDENTIFIER) {
            sent = Clock::now();
            password_sent = true;
        }
    }
    result.after_password = seconds_since(sent);
    return result;
}

int open_silent_connection(int port) {
    return connect_loopback(port);
}
