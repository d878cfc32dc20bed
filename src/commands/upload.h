// OP_SEND_FILE: uploads the file that the server names.
#pragma once

#include "protocol/message.h"

// Reads the name, announces the file's size S and sends exactly S bytes in OP_DATA blocks of
// DATA_BLOCK_SIZE (the last one shorter). Returns 0 when the upload is complete, or -1 when the
// name is refused, the file cannot be opened, examined or read in full, or a send fails.
int handle_send_file(int connection, const MessageHeader& header);
