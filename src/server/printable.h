// Text from the wire made safe to show, wherever it lands: the report, entrega.txt, the receipt
// and the staff's listing. Written as \xNN (two lower-case hexadecimal digits for each byte):
//   - the C0 controls, DEL and the backslash itself;
//   - each byte that is not part of well-formed UTF-8 (a raw 0x9b, a lone continuation byte, an
//     overlong form, a surrogate, a sequence cut short), one at a time;
//   - every byte of the characters that a terminal, an editor or a spreadsheet may act on or
//     show as nothing: the C1 controls U+0080 to U+009F, and the format and bidirectional
//     characters of INVISIBLE_CHARACTERS (printable.cpp).
// Every other character of well-formed UTF-8, accented letters among them, stays as it is.
#pragma once

#include <cstddef>
#include <string>

// The most bytes of a client's text that a report line echoes, escaped, before "...".
constexpr size_t ECHO_MAX = 32;

// Returns the length bytes of text with what the rules above escape written as \xNN.
std::string printable(const char* text, size_t length);

// Returns printable(text, length) when it takes at most ECHO_MAX bytes; otherwise its longest
// start of at most ECHO_MAX bytes that ends between two characters (never inside an escape),
// followed by "...".
std::string printable_echo(const char* text, size_t length);

// Returns text that printable made once (read back from a file, or handed over by another
// process) with anything that printable would still escape in it written as \xNN; a backslash
// stays as it is, so that printable's own results come back unchanged.
std::string printable_again(const std::string& text);
