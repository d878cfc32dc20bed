/*
 * Builds protocol messages as byte strings: a header alone, a header with its payload, or a whole
 * upload.
 */
#include "support/messages.h"

std::string header_bytes(unsigned char opcode, int32_t length) {
    MessageHeader header = make_header(opcode, length);
    return std::string(reinterpret_cast<const char*>(header.image), HEADER_SIZE);
}

std::string message(unsigned char opcode, const std::string& payload) {
    return header_bytes(opcode, static_cast<int32_t>(payload.size())) + payload;
}

std::string upload_messages(const std::string& content) {
    std::string messages = header_bytes(OP_SEND_FILE, static_cast<int32_t>(content.size()));
    // Empty content skips the loop, leaving the OP_SEND_FILE header alone; the last block may be
    // shorter.
    for (size_t offset = 0; offset < content.size(); offset += DATA_BLOCK_SIZE)
        messages += message(OP_DATA, content.substr(offset, DATA_BLOCK_SIZE));
    return messages;
}
