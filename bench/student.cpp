#include "student.h"

#include "bench_server.h"
#include "protocol/framing.h"
#include "protocol/io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Blocks sent in one gather write, as the real client batches them.
constexpr int BLOCKS_PER_BATCH = 32;
constexpr size_t BATCH_SIZE = static_cast<size_t>(BLOCKS_PER_BATCH) * DATA_BLOCK_SIZE;
// The most commands one dialogue may take, so that a looping server cannot hold a student.
constexpr int COMMANDS_MAX = 100000;
// The largest text the server may show in one OP_DATA command.
constexpr int32_t TEXT_MAX = 1 << 20;

using Clock = std::chrono::steady_clock;

// Returns the seconds since start.
static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the content of every uploaded file: a fixed pattern, BATCH_SIZE bytes of it.
static const unsigned char* upload_pattern() {
    static unsigned char pattern[BATCH_SIZE];
    static bool made = [] {
        for (size_t i = 0; i < BATCH_SIZE; ++i)
            pattern[i] = static_cast<unsigned char>((i * 131 + 7) >> 3);
        return true;
    }();
    (void)made;
    return pattern;
}

// Sends size bytes of the pattern as OP_DATA blocks. Returns 0, or -1 when a write fails.
static int send_content(int connection, int64_t size) {
    const unsigned char* pattern = upload_pattern();
    MessageHeader headers[BLOCKS_PER_BATCH];
    struct iovec parts[2 * BLOCKS_PER_BATCH];
    for (int64_t left = size; left > 0;) {
        size_t wanted = static_cast<size_t>(std::min<int64_t>(left, BATCH_SIZE));
        int count = 0;
        for (size_t offset = 0; offset < wanted; offset += DATA_BLOCK_SIZE, ++count) {
            size_t block = std::min<size_t>(wanted - offset, DATA_BLOCK_SIZE);
            headers[count] = make_header(OP_DATA, static_cast<int32_t>(block));
            parts[2 * count] = {headers[count].image, HEADER_SIZE};
            parts[2 * count + 1] = {const_cast<unsigned char*>(pattern) + offset, block};
        }
        if (send_vector(connection, parts, 2 * count) < 0)
            return -1;
        left -= static_cast<int64_t>(wanted);
    }
    return 0;
}

// Announces a file of the script's size and sends its content, pausing before the last byte
// when asked to. Returns 0, or -1 when a write fails.
static int send_file(int connection, const StudentScript& script, bool may_pause) {
    int64_t size = script.file_size;
    if (send_header(connection, make_header(OP_SEND_FILE, static_cast<int32_t>(size))) < 0)
        return -1;
    if (!may_pause || !script.before_last_byte || size == 0)
        return send_content(connection, size);
    if (send_content(connection, size - 1) < 0)
        return -1;
    script.before_last_byte();
    return send_content(connection, 1);
}

// Sends an answer of opcode carrying text. Returns 0, or -1.
static int answer(int connection, unsigned char opcode, const std::string& text) {
    MessageHeader header = make_header(opcode, static_cast<int32_t>(text.size()));
    return send_message(connection, header, text.data(), text.size()) < 0 ? -1 : 0;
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
