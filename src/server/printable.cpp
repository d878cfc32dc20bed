#include "server/printable.h"

#include <cstdint>
#include <cstdio>

namespace {

// A range of code points, both ends included.
struct CodeRange {
    char32_t first, last;
};

// The characters escaped although they are well-formed UTF-8: controls, and characters that
// show nothing, join or reorder the text around them, or break a line where a reader sees none.
constexpr CodeRange INVISIBLE_CHARACTERS[] = {
    {0x0080, 0x009f}, // C1 controls (U+009B is a terminal's CSI)
    {0x061c, 0x061c}, // Arabic letter mark
    {0x200b, 0x200f}, // zero-width space and joiners, left-to-right and right-to-left marks
    {0x2028, 0x202e}, // line and paragraph separators, bidirectional embeddings and overrides
    {0x2060, 0x2064}, // word joiner and the invisible operators
    {0x2066, 0x2069}, // bidirectional isolates
    {0xfeff, 0xfeff}, // zero-width no-break space (the byte order mark)
    {0xfff9, 0xfffb}, // interlinear annotation marks
};

// The forms of a sequence of more than one byte, by its lead byte: the lead bytes, the length,
// the bits of the code point that the lead holds, and the least code point of that length
// (below it the form is overlong; C0 and C1 could only lead overlong ones, F5 to FF none).
struct SequenceForm {
    unsigned char first_lead, last_lead;
    size_t size;
    unsigned char lead_bits;
    char32_t least;
};
constexpr SequenceForm SEQUENCE_FORMS[] = {
    {0xc2, 0xdf, 2, 0x1f, 0x80},
    {0xe0, 0xef, 3, 0x0f, 0x800},
    {0xf0, 0xf4, 4, 0x07, 0x10000},
};

constexpr char32_t LARGEST_CODE_POINT = 0x10ffff;
constexpr char32_t FIRST_SURROGATE = 0xd800;
constexpr char32_t LAST_SURROGATE = 0xdfff;

// What "..." marks in an echo: more text followed.
constexpr const char CUT_MARK[] = "...";

// Returns true when code is one of INVISIBLE_CHARACTERS.
bool invisible(char32_t code) {
    for (const CodeRange& range : INVISIBLE_CHARACTERS)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

// Returns the length (2 to 4) of the well-formed UTF-8 sequence that starts the length bytes
// of text (whose first byte is not ASCII), with its code point in code; or 0 when they start
// none: a byte that cannot lead one, a continuation byte missing (at the end of text too) or
// wrong, an overlong form, a surrogate, or a code point beyond U+10FFFF.
//
// The server decodes UTF-8 itself: it runs in the C locale, where mbrtowc takes every byte
// above 0x7f for an error, and a session's process can open no locale's files.
size_t utf8_sequence(const unsigned char* text, size_t length, char32_t* code) {
    const SequenceForm* form = nullptr;
    for (const SequenceForm& each : SEQUENCE_FORMS)
        if (text[0] >= each.first_lead && text[0] <= each.last_lead)
            form = &each;
    if (form == nullptr)
        return 0;
    size_t size = form->size;
    *code = text[0] & form->lead_bits;
    if (length < size)
        return 0;
    for (size_t i = 1; i < size; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        *code = (*code << 6) | (text[i] & 0x3f);
    }
    if (*code < form->least || *code > LARGEST_CODE_POINT ||
        (*code >= FIRST_SURROGATE && *code <= LAST_SURROGATE))
        return 0;
    return size;
}

// Returns the length bytes of text escaped by the rules of printable.h, the backslash only when
// escape_backslash, cut before the first character whose bytes would take it beyond max bytes;
// cut is set when one was left out.
std::string escape(const char* text, size_t length, bool escape_backslash, size_t max, bool* cut) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string shown;
    *cut = false;
    for (size_t i = 0; i < length;) {
        unsigned char c = bytes[i];
        size_t size = 1;
        bool escaped = c < 0x20 || c == 0x7f || (c == '\\' && escape_backslash);
        if (c >= 0x80) {
            char32_t code = 0;
            size = utf8_sequence(bytes + i, length - i, &code);
            escaped = size == 0 || invisible(code);
            size = size == 0 ? 1 : size;
        }
        std::string piece;
        if (escaped) {
            for (size_t k = 0; k < size; ++k) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", bytes[i + k]);
                piece += hex;
            }
        } else {
            piece.assign(text + i, size);
        }
        if (shown.size() + piece.size() > max) {
            *cut = true;
            break;
        }
        shown += piece;
        i += size;
    }
    return shown;
}

} // namespace

std::string printable(const char* text, size_t length) {
    bool cut = false;
    return escape(text, length, true, SIZE_MAX, &cut);
}

std::string printable_echo(const char* text, size_t length) {
    bool cut = false;
    std::string shown = escape(text, length, true, ECHO_MAX, &cut);
    return cut ? shown + CUT_MARK : shown;
}

std::string printable_again(const std::string& text) {
    bool cut = false;
    return escape(text.data(), text.size(), false, SIZE_MAX, &cut);
}
