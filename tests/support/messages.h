// The wire bytes that tests send and expect: headers, whole messages, whole uploads.
#pragma once

#include "protocol/message.h"

#include <cstdint>
#include <string>

// Returns the 5 wire bytes of a header.
std::string header_bytes(unsigned char opcode, int32_t length);

// Returns a whole message: the header announcing payload's length, then payload.
std::string message(unsigned char opcode, const std::string& payload = "");

// Returns what an upload of content sends: the OP_SEND_FILE header with its size, then
// content in OP_DATA blocks of DATA_BLOCK_SIZE bytes (the last one shorter).
std::string upload_messages(const std::string& content);
