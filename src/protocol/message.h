// The wire format: the 5-byte message header, its opcodes and the sizes every end agrees on.
#pragma once

#include <cstdint>

constexpr int HEADER_SIZE = 5;
constexpr int LINE_BUFFER_SIZE = 4100;
constexpr int DATA_BLOCK_SIZE = 4096;
constexpr int PASSWORD_MAX = 8;
constexpr int PROMPT_TRIES = 3;

enum Opcode : unsigned char {
    OP_SET_PASSWORD = 1,
    OP_PASSWORD = 2,
    OP_SEND_FILE = 3,
    OP_IDENTIFIER = 4,
    OP_READ_LINE = 5,
    OP_CLOSE = 6,
    OP_REDIRECT_OUTPUT = 7,
    OP_RESTORE_OUTPUT = 8,
    OP_DATA = 9,
};

// A header held as its wire image: byte 0 the opcode, bytes 1 to 4 the big-endian length.
struct MessageHeader {
    unsigned char image[HEADER_SIZE];
};

// Stores value in dest[0..3], most significant byte first.
void put_be32(unsigned char* dest, int32_t value);

// Returns the signed value whose big-endian two's-complement form is src[0..3].
int32_t get_be32(const unsigned char* src);

// Returns a header with the given opcode and length.
MessageHeader make_header(unsigned char opcode, int32_t length);

// Returns the header's opcode.
inline unsigned char header_opcode(const MessageHeader& header) {
    return header.image[0];
}

// Returns the header's length field, decoded.
inline int32_t header_length(const MessageHeader& header) {
    return get_be32(header.image + 1);
}
