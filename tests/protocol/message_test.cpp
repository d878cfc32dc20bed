// The header codec: big-endian, two's complement, both directions.
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

// Pins the wire form of the message header: signed 32-bit lengths as four big-endian bytes, and an
// opcode byte in front of them. Each CodecCase pairs a value with its bytes, and put_be32 and
// get_be32 are each held to that pair rather than to one another, so a mistake made alike in both
// directions still fails. The later tests build on this with whole headers and with the opcode
// numbers.
struct CodecCase {
    int32_t value;
    std::array<unsigned char, 4> bytes;
};

TEST(CodecTest, EncodesAndDecodesEveryBoundaryValue) {
    const CodecCase cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {5, {0x00, 0x00, 0x00, 0x05}},
        {255, {0x00, 0x00, 0x00, 0xFF}},
        {4096, {0x00, 0x00, 0x10, 0x00}},
        {5000, {0x00, 0x00, 0x13, 0x88}},
        {2147483647, {0x7F, 0xFF, 0xFF, 0xFF}},
        {-2147483647 - 1, {0x80, 0x00, 0x00, 0x00}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {-256, {0xFF, 0xFF, 0xFF, 0x00}},
        {0x01020304, {0x01, 0x02, 0x03, 0x04}},
    };
    for (const CodecCase& c : cases) {
        // No expected byte is 0xAA, so a byte that put_be32 leaves unwritten shows up as a
        // mismatch.
        std::array<unsigned char, 4> stored{0xAA, 0xAA, 0xAA, 0xAA};
        put_be32(stored.data(), c.value);
        EXPECT_EQ(stored, c.bytes) << "put_be32(" << c.value << ")";
        EXPECT_EQ(get_be32(c.bytes.data()), c.value) << "get_be32 for " << c.value;
    }
}

TEST(CodecTest, HeaderIsOpcodeThenBigEndianLength) {
    MessageHeader header = make_header(OP_SEND_FILE, 5000);
    // 5000 is 0x1388: 0x13 * 256 + 0x88 = 4864 + 136.
    const unsigned char expected[HEADER_SIZE] = {0x03, 0x00, 0x00, 0x13, 0x88};
    EXPECT_EQ(0, memcmp(header.image, expected, HEADER_SIZE));
    EXPECT_EQ(header_opcode(header), OP_SEND_FILE);
    EXPECT_EQ(header_length(header), 5000);
    EXPECT_EQ(header_length(make_header(OP_READ_LINE, -1)), -1);
}

TEST(CodecTest, OpcodesHaveTheirWireValues) {
    const std::pair<Opcode, int> table[] = {
        {OP_SET_PASSWORD, 1},    {OP_PASSWORD, 2},       {OP_SEND_FILE, 3},
        {OP_IDENTIFIER, 4},      {OP_READ_LINE, 5},      {OP_CLOSE, 6},
        {OP_REDIRECT_OUTPUT, 7}, {OP_RESTORE_OUTPUT, 8}, {OP_DATA, 9},
    };
    for (auto [opcode, value] : table)
        EXPECT_EQ(static_cast<int>(opcode), value);
}
