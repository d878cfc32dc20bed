// The session loop: one command after another until the server closes the session.
#pragma once

#include "protocol/message.h"

// Runs the handler for the header's opcode. Returns its status unchanged, or 0 for an opcode
// outside the table (the command is ignored and nothing more is read).
int dispatch_command(int connection, const MessageHeader& header);

// OP_CLOSE: tells the user the connection is closing. Returns 0.
int handle_close(int connection, const MessageHeader& header);

// Reads and dispatches commands until OP_CLOSE or a failure; closes the connection on failure.
// Returns the process's exit status: 0 after OP_CLOSE, 1 on any failure.
int run_session(int connection);
