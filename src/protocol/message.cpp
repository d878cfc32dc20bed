/*
 * Converts header lengths to and from big-endian bytes by shifting, whatever the host's byte
 * order.
 */
#include "protocol/message.h"

void put_be32(unsigned char* dest, int32_t value) {
    // Unsigned, so that a negative length shifts plainly: -2 is stored as FF FF FF FE.
    auto bits = static_cast<uint32_t>(value);
    for (int i = 3; i >= 0; --i) {
        dest[i] = static_cast<unsigned char>(bits & 0xFFu);
        bits >>= 8;
    }
}

int32_t get_be32(const unsigned char* src) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = (bits << 8) | src[i];
    return static_cast<int32_t>(bits);
}

MessageHeader make_header(unsigned char opcode, int32_t length) {
    MessageHeader header{};
    header.image[0] = opcode;
    put_be32(header.image + 1, length);
    return header;
}
