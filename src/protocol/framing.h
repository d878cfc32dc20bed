// Framing operations of both ends: headers, answers with their payload, data blocks.
#pragma once

#include "protocol/message.h"

#include <cstddef>

// Reads one whole header, however the stream splits it.
// Returns HEADER_SIZE, or -1 when the connection ends first or the read fails.
int receive_header(int connection, MessageHeader* header);

// Writes the header's 5 bytes in full. Returns HEADER_SIZE, or -1 on failure.
int send_header(int connection, const MessageHeader& header);

// Writes the header and size bytes of payload together, in one write where the system allows.
// Returns size (the payload bytes sent), or -1 on failure.
int send_message(int connection, const MessageHeader& header, const void* payload, size_t size);

// Sends one OP_DATA message of size bytes (0 or more). Returns 0, or -1 on failure.
int send_data_block(int connection, const void* payload, int32_t size);

// Reads the payload that header announces into buffer, which holds capacity bytes. Returns its
// length, or -1 when the length lies outside 0..capacity or the connection ends first.
int receive_payload(int connection, const MessageHeader& header, char* buffer, size_t capacity);

// Server side: asks the client for a line and gathers its answer into buffer, which holds
// capacity bytes; the text is not terminated. Returns the line's length, or -1 when the
// exchange fails or the answer carries no line (input ended, or a length outside 0..capacity).
int request_line(int connection, char* buffer, size_t capacity);

// Server side: receives one OP_DATA block into buffer, which holds capacity bytes. Returns the
// block's size, or -1 when the exchange fails, the opcode is not OP_DATA (nothing more is read)
// or the length lies outside 0..capacity.
int receive_data_block(int connection, char* buffer, size_t capacity);

// Server side: sends OP_CLOSE and closes the connection, whether the send succeeded or not.
void send_close(int connection);
