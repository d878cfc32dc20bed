// The messages of the raw ping-pong: the sizes of an OP_READ_LINE command and of its answer.
#pragma once

#include "protocol/message.h"

#include <cstddef>

// The longest line that a reply carries.
constexpr int PINGPONG_LINE_MAX = LINE_BUFFER_SIZE - 1;

// Returns the size of a reply: a header and line_length bytes of line.
inline size_t pingpong_reply_size(int line_length) {
    return HEADER_SIZE + static_cast<size_t>(line_length);
}
