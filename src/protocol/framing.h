// Framing operations of both ends: headers, answers with their payload, uploads in batches.
#pragma once

#include "protocol/io.h"
#include "protocol/message.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/uio.h>

// Every call that takes a Peer waits for it within its deadline and cancel; its form that takes
// a connection's descriptor waits without bound.

// Reads one whole header, however the stream splits it.
// Returns HEADER_SIZE, or -1 when the connection ends first or the read fails.
int receive_header(const Peer& peer, MessageHeader* header);
int receive_header(int connection, MessageHeader* header);

// Writes the header's 5 bytes in full. Returns HEADER_SIZE, or -1 on failure.
int send_header(const Peer& peer, const MessageHeader& header);
int send_header(int connection, const MessageHeader& header);

// Writes the header and size bytes of payload together, in one write where the system allows.
// Returns size (the payload bytes sent), or -1 on failure.
int send_message(const Peer& peer, const MessageHeader& header, const void* payload, size_t size);
int send_message(int connection, const MessageHeader& header, const void* payload, size_t size);

// Sends a message of opcode that carries payload, header and payload in one write where the
// system allows. Returns 0, or -1 on failure.
int send_payload(const Peer& peer, unsigned char opcode, std::string_view payload);
int send_payload(int connection, unsigned char opcode, std::string_view payload);

// Sends text for the user as one OP_DATA message in a single send that never waits, as a fresh
// connection takes a short text whole. Returns 0, or -1 when not all of it was taken.
int offer_text(int connection, std::string_view text);

// Reads the payload that header announces into buffer, which holds capacity bytes. Returns its
// length, or -1 when the length lies outside 0..capacity or the connection ends first.
int receive_payload(const Peer& peer, const MessageHeader& header, char* buffer, size_t capacity);
int receive_payload(int connection, const MessageHeader& header, char* buffer, size_t capacity);

// Server side: sends the command opcode, which carries no length. Returns 0, or -1 on failure.
int send_command(const Peer& peer, unsigned char opcode);

// Server side: sends OP_CLOSE and closes the peer's connection, whether the send succeeded or
// not.
void send_close(const Peer& peer);

// Which opcodes an answer to a question may carry.
enum class AnswerOpcode {
    SAME, // only the question's own
    ANY,  // any at all: only the length and the payload count
};

// What the answer to a question turned out to be.
enum class AnswerKind {
    LINE,         // a line of length bytes, in the buffer
    END_OF_INPUT, // the client's input has ended: length -1 and nothing after it
    MALFORMED,    // another opcode than allowed, or a length outside -1..capacity (not read)
    FAILED,       // no whole answer: the send or a read failed, or the connection ended
};

// The answer to a question: its kind and, for a line, its length (0 for every other kind).
struct Answer {
    AnswerKind kind;
    int length;
};

// Server side: asks the question (a command that carries no length) and receives the answer
// into buffer, which holds capacity bytes; the text is not terminated. Returns what the answer
// was; nothing past its header is read when it is malformed.
Answer ask(const Peer& peer, unsigned char question, AnswerOpcode allowed, char* buffer,
           size_t capacity);

// Client side: answers OP_READ_LINE when the input has ended. Returns 0, or -1 on failure.
int send_end_of_input(int connection);

// The blocks of an upload sent in one gather write, a header before each: the fewest writes
// whose buffer a 1 MiB file still fills (bench/README.md, "The batch").
constexpr int SEND_BATCH_BLOCKS = 256;
constexpr size_t SEND_BATCH_SIZE = static_cast<size_t>(SEND_BATCH_BLOCKS) * DATA_BLOCK_SIZE;
static_assert(2 * SEND_BATCH_BLOCKS <= IOV_MAX, "one batch must fit one gather write");

// A batch's content starts on a page, which the kernel copies into the socket fastest.
constexpr size_t SEND_BATCH_ALIGNMENT = 4096;

// The working storage of an upload: room for one batch's content and the gather list that sends
// it. A sender keeps one in static storage, so that its place is fixed and the stack stays small.
struct SendBatch {
    alignas(SEND_BATCH_ALIGNMENT) unsigned char data[SEND_BATCH_SIZE];
    struct iovec parts[2 * SEND_BATCH_BLOCKS];
};

// Where the content of an upload comes from, one batch at a time.
class UploadSource {
  public:
    // Returns the next size bytes of the content (at most SEND_BATCH_SIZE): read into room,
    // which holds that many, or wherever they already lie; nullptr when they cannot be had.
    virtual const unsigned char* next(unsigned char* room, size_t size) = 0;

  protected:
    ~UploadSource() = default;
};

// Client side: announces an upload of size bytes with OP_SEND_FILE. Returns 0, or -1 on failure.
int announce_upload(int connection, int32_t size);

// Client side: sends the next size bytes of source as OP_DATA blocks of DATA_BLOCK_SIZE, the
// last one shorter, SEND_BATCH_BLOCKS of them to one gather write, using batch. Returns 0, or -1
// when the source fails (nothing more is sent) or a send fails.
int send_blocks(int connection, int64_t size, UploadSource* source, SendBatch* batch);

// Client side: announces an upload of size bytes and sends them from source as send_blocks
// does. Returns 0, or -1 on failure.
int send_upload(int connection, int32_t size, UploadSource* source, SendBatch* batch);
