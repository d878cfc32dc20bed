// The server's text on standard output, and the redirection of that output to a new file.
#pragma once

#include "protocol/message.h"

// While a redirection is active (greater than 0): a duplicate of the screen's descriptor 1.
extern int saved_stdout;

// OP_REDIRECT_OUTPUT: asks for the name of a new file and moves descriptor 1 to it; an empty
// name (or the end of input) keeps the screen. Returns 0, or -1 when standard output cannot be
// flushed before the switch.
int handle_redirect_output(int connection, const MessageHeader& header);

// OP_RESTORE_OUTPUT: moves descriptor 1 back to the screen, if it was redirected. Returns 0, or
// -1 when the redirected output cannot be flushed.
int handle_restore_output(int connection, const MessageHeader& header);

// OP_DATA: writes the text that follows the header to standard output, byte for byte, and
// flushes it. Returns 0, or -1 on a negative length, a connection that ends early or output
// that cannot be written.
int handle_data(int connection, const MessageHeader& header);
