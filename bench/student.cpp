#include "student.h"

#include "bench_server.h"
#include "protocol/framing.h"
#include "protocol/io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// The most commands one dialogue may take, so that a looping server cannot hold a student.
constexpr int COMMANDS_MAX = 100000;
// The largest text the server may show in one OP_DATA command.
constexpr int32_t TEXT_MAX = 1 << 20;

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

// Sends an answer of opcode carrying text. Returns 0, or -1.
static int answer(int connection, unsigned char opcode, const std::string& text) {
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

StudentResult run_student(int port, const StudentScript& script, int timeout_seconds) {
    StudentResult result;
    Clock::time_point start = Clock::now();
    int connection = connect_loopback(port);
    if (connection < 0)
        return failed(result, "connect", start);
    bound_io(connection, timeout_seconds);
    Clock::time_point upload_start{};
    bool uploading = false;
    for (int commands = 0; commands < COMMANDS_MAX; ++commands) {
        MessageHeader header{};
        if (receive_header(connection, &header) < 0) {
            close(connection);
            return failed(result, "the connection ended before OP_CLOSE", start);
        }
        if (uploading) {
            result.upload_seconds += seconds_since(upload_start);
            uploading = false;
        }
        int status = 0;
        switch (header_opcode(header)) {
        case OP_IDENTIFIER:
            status = answer(connection, OP_IDENTIFIER, script.identifier);
            break;
        case OP_SET_PASSWORD:
        case OP_PASSWORD:
            status = answer(connection, header_opcode(header), script.password);
            break;
        case OP_READ_LINE:
            status = answer(connection, OP_READ_LINE, script.comment);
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
            close(connection);
            result.completed = true;
            result.session_seconds = seconds_since(start);
            return result;
        default: // redirections only talk to the user; unknown commands are ignored
            break;
        }
        if (status < 0) {
            close(connection);
            return failed(result, "an answer or a payload failed", start);
        }
    }
    close(connection);
    return failed(result, "too many commands", start);
}

int open_silent_connection(int port) {
    return connect_loopback(port);
}
