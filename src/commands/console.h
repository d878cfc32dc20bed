// Lines typed on the console.
#pragma once

#include <cstdio>

// Reads one line from stream into buffer, which holds LINE_BUFFER_SIZE bytes: the bytes as they
// come, the newline replaced by NUL. A longer line keeps its first LINE_BUFFER_SIZE - 1 bytes and
// the rest of it, through its newline, is dropped. Returns the stored length, or -1 when the
// input ends (or fails) before a newline.
int read_line(FILE* stream, char* buffer);
