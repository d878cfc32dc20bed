// Password entry: from the controlling terminal without echo, or from standard input without one.
#pragma once

// Shows prompt and reads one entry up to its newline.
// With a controlling terminal the prompt and the entry go through it, echo off while the entry is
// typed; the signals that end or stop a process at the terminal keep their effect, after the
// terminal has been put back and the entry wiped, and an entry cut short by a stop starts over
// with the prompt once the process goes on. Without one the prompt goes to standard error and
// the line comes from the standard input stream.
// Returns the entry as NUL-terminated text in storage of the reader's own that the next call
// reuses: every byte of it past the text is zero, and the caller wipes the text. An empty text
// when the input ends before a newline, or the terminal fails.
char* read_password(const char* prompt);
