// The commands that ask the user to type: new password, password, identifier, free line.
#pragma once

#include "protocol/message.h"

// Reads one password entry with the given prompt, without echo. Returns NUL-terminated text in
// writable storage that the caller may wipe; an empty text (or a null pointer) when input has
// ended or failed.
using PasswordReader = char* (*)(const char* prompt);

// Makes reader the source of password entries (read_password by default). Returns the previous
// one.
PasswordReader set_password_reader(PasswordReader reader);

// OP_SET_PASSWORD: a new password typed twice. Returns the bytes sent (1 to 8), or -1 after three
// failed attempts or a failed send.
int handle_set_password(int connection, const MessageHeader& header);

// OP_PASSWORD: the password. Returns the bytes sent (1 to 8), or -1 after three empty entries or
// a failed send.
int handle_password(int connection, const MessageHeader& header);

// OP_IDENTIFIER: the enrolment identifier, asked until a line is typed. Returns 0, or -1 when
// standard input ends.
int handle_identifier(int connection, const MessageHeader& header);

// OP_READ_LINE: one free line, sent as typed; {OP_READ_LINE, -1} alone at the end of input.
// Returns the bytes of text sent, or -1 on a failed send.
int handle_read_line(int connection, const MessageHeader& header);
