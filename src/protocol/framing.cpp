#include "protocol/framing.h"

#include "protocol/io.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

// The length with which the client answers OP_READ_LINE once its input has ended.
constexpr int32_t END_OF_INPUT_LENGTH = -1;

int receive_header(const Peer& peer, MessageHeader* header) {
    if (read_full(peer, header->image, HEADER_SIZE) < 0)
        return -1;
    return HEADER_SIZE;
}

int receive_header(int connection, MessageHeader* header) {
    return receive_header(Peer{connection}, header);
}

int send_header(const Peer& peer, const MessageHeader& header) {
    if (send_full(peer, header.image, HEADER_SIZE) < 0)
        return -1;
    return HEADER_SIZE;
}

int send_header(int connection, const MessageHeader& header) {
    return send_header(Peer{connection}, header);
}

int send_message(const Peer& peer, const MessageHeader& header, const void* payload, size_t size) {
    // The casts satisfy iovec, which has no const form; sending only reads the bytes. send_vector
    // advances the entries as it goes, so the list serves a single call.
    struct iovec parts[2] = {
        {const_cast<unsigned char*>(header.image), HEADER_SIZE},
        {const_cast<void*>(payload), size},
    };
    if (send_vector(peer, parts, 2) < 0)
        return -1;
    return static_cast<int>(size);
}

int send_message(int connection, const MessageHeader& header, const void* payload, size_t size) {
    return send_message(Peer{connection}, header, payload, size);
}

int send_payload(const Peer& peer, unsigned char opcode, std::string_view payload) {
    MessageHeader header = make_header(opcode, static_cast<int32_t>(payload.size()));
    // An empty payload makes send_message return 0, which is success; only a negative result is a
    // failure.
    return send_message(peer, header, payload.data(), payload.size()) < 0 ? -1 : 0;
}

int send_payload(int connection, unsigned char opcode, std::string_view payload) {
    return send_payload(Peer{connection}, opcode, payload);
}

int offer_text(int connection, std::string_view text) {
    MessageHeader header = make_header(OP_DATA, static_cast<int32_t>(text.size()));
    struct iovec parts[2] = {
        {header.image, HEADER_SIZE},
        {const_cast<char*>(text.data()), text.size()},
    };
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent = sendmsg(connection, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A partial send counts as failure: with 20 bytes of text, nothing but 25 returns 0.
    return sent == static_cast<ssize_t>(HEADER_SIZE + text.size()) ? 0 : -1;
}

int receive_payload(const Peer& peer, const MessageHeader& header, char* buffer, size_t capacity) {
    int32_t length = header_length(header);
    // The sign is tested first because a negative length cast to size_t becomes a huge value.
    if (length < 0 || static_cast<size_t>(length) > capacity)
        return -1;
    if (read_full(peer, buffer, static_cast<size_t>(length)) < 0)
        return -1;
    return length;
}

int receive_payload(int connection, const MessageHeader& header, char* buffer, size_t capacity) {
    return receive_payload(Peer{connection}, header, buffer, capacity);
}

int send_command(const Peer& peer, unsigned char opcode) {
    return send_header(peer, make_header(opcode, 0)) < 0 ? -1 : 0;
}

void send_close(const Peer& peer) {
    // The result is ignored because the descriptor is closed either way; the caller must not use
    // it afterwards.
    send_command(peer, OP_CLOSE);
    close(peer.fd);
}

Answer ask(const Peer& peer, unsigned char question, AnswerOpcode allowed, char* buffer,
           size_t capacity) {
    MessageHeader header{};
    if (send_command(peer, question) < 0 || receive_header(peer, &header) < 0)
        return {AnswerKind::FAILED, 0};
    // This comes before the length test, so under SAME a length of -1 with another opcode is
    // MALFORMED, while under ANY it is END_OF_INPUT.
    if (allowed == AnswerOpcode::SAME && header_opcode(header) != question)
        return {AnswerKind::MALFORMED, 0};
    int32_t announced = header_length(header);
    if (announced == END_OF_INPUT_LENGTH)
        return {AnswerKind::END_OF_INPUT, 0};
    // With the range settled here, a negative result from receive_payload below can only mean a
    // failed read.
    if (announced < 0 || static_cast<size_t>(announced) > capacity)
        return {AnswerKind::MALFORMED, 0};
    int length = receive_payload(peer, header, buffer, capacity);
    if (length < 0)
        return {AnswerKind::FAILED, 0};
    return {AnswerKind::LINE, length};
}

int send_end_of_input(int connection) {
    return send_header(connection, make_header(OP_READ_LINE, END_OF_INPUT_LENGTH)) < 0 ? -1 : 0;
}

int announce_upload(int connection, int32_t size) {
    return send_header(connection, make_header(OP_SEND_FILE, size)) < 0 ? -1 : 0;
}

// Whole blocks a batch on either kind of connection, so that every block but the last is full.
static_assert(SEND_BATCH_SIZE % DATA_BLOCK_SIZE == 0 && LAYER_CONTENT_BATCH % DATA_BLOCK_SIZE == 0,
              "a batch must hold whole blocks");

int send_blocks(int connection, int64_t size, UploadSource* source, SendBatch* batch) {
    // Every block but the last of the content is full, so one header image serves them all.
    const MessageHeader full = make_header(OP_DATA, DATA_BLOCK_SIZE);
    MessageHeader last{};
    const size_t batch_size = send_batch_limit(connection, SEND_BATCH_SIZE);
    for (int64_t left = size; left > 0;) {
        size_t wanted =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(batch_size)));
        const unsigned char* content = source->next(batch->data, wanted);
        if (content == nullptr)
            return -1;
        int count = 0;
        for (size_t offset = 0; offset < wanted; offset += DATA_BLOCK_SIZE, count += 2) {
            size_t block = std::min<size_t>(wanted - offset, DATA_BLOCK_SIZE);
            const MessageHeader* header = &full;
            if (block < DATA_BLOCK_SIZE) {
                last = make_header(OP_DATA, static_cast<int32_t>(block));
                header = &last;
            }
            batch->parts[count] = {const_cast<unsigned char*>(header->image), HEADER_SIZE};
            batch->parts[count + 1] = {const_cast<unsigned char*>(content) + offset, block};
        }
        left -= static_cast<int64_t>(wanted);
        ssize_t sent = left > 0 ? send_vector_more(connection, batch->parts, count)
                                : send_vector(connection, batch->parts, count);
        if (sent < 0)
            return -1;
    }
    return 0;
}

int send_upload(int connection, int32_t size, UploadSource* source, SendBatch* batch) {
    // The receiver counts on this size from here on. A size of 0 sends the announcement alone,
    // with no block after it.
    if (announce_upload(connection, size) < 0)
        return -1;
    return send_blocks(connection, size, source, batch);
}
