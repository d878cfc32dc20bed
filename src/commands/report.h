// Reports of failed system calls and lookups on standard error.
#pragma once

// Writes message, a colon, a blank and the text of the current errno on standard error, after
// what standard output still holds, so that a file that takes both keeps the order of the calls.
// errno is left as it was.
void report_failure(const char* message);
