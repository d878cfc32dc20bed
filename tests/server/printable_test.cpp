// The one escaping of client text: what it escapes, byte by byte, what it keeps, how an echo
// is cut, and that text escaped once comes back unchanged.
#include "server/printable.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// A text and how printable shows it.
struct Shown {
    const char* what;
    // A std::string and not a char pointer, so that a text can hold a NUL and carry its own
    // length.
    std::string text;
    std::string shown;
};

// Each escaped byte becomes \x and two lowercase hex digits. The backslash is escaped too, as
// \x5c: otherwise a client's own \x41 would look like an escape made here. The text with a NUL
// gives its length, 11, because a bare literal would end at the NUL. Some literals are split after
// a hex escape, which would otherwise take in the digits that follow, as in \x9b31. The kept
// neighbours U+00A0, U+200A, U+2010 and U+FFFC each sit just outside an edge of an escaped range.
const Shown CASES[] = {
    {"plain ASCII", "Hola, profe: 100% (a=b)", "Hola, profe: 100% (a=b)"},
    {"C0 controls", std::string("a\x01\n\t\x1b[2J\r\0z", 11),
     "a\\x01\\x0a\\x09\\x1b[2J\\x0d\\x00z"},
    {"DEL", "x\x7fy", "x\\x7fy"},
    {"the backslash", "C:\\x41", "C:\\x5cx41"},
    {"raw C1 byte (CSI)",
     "a\x9b"
     "31mb",
     "a\\x9b31mb"},
    {"U+009B encoded",
     "a\xc2\x9b"
     "31m",
     "a\\xc2\\x9b31m"},
    {"U+0085, next line", "\xc2\x85", "\\xc2\\x85"},
    {"U+202E, right-to-left override", "exe.\xe2\x80\xaetxt", "exe.\\xe2\\x80\\xaetxt"},
    {"U+FEFF", "\xef\xbb\xbfhola", "\\xef\\xbb\\xbfhola"},
    {"U+061C", "\xd8\x9c", "\\xd8\\x9c"},
    {"U+200B and U+200F", "\xe2\x80\x8b\xe2\x80\x8f", "\\xe2\\x80\\x8b\\xe2\\x80\\x8f"},
    {"U+2028, line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
    {"U+2060 and U+2064", "\xe2\x81\xa0\xe2\x81\xa4", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},
    {"U+2066 and U+2069", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
    {"U+FFF9 and U+FFFB", "\xef\xbf\xb9\xef\xbf\xbb", "\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
    {"lone continuation bytes", "a\x80z\xbf", "a\\x80z\\xbf"},
    {"overlong slash, two bytes", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong, three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong, four bytes", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
    {"truncated at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"truncated before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
    {"a lead byte alone at the end", "\xc3", "\\xc3"},
    {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"bytes that never lead", "\xf5\xff\xfe", "\\xf5\\xff\\xfe"},
    {"accented letters kept",
     "est\xc3\xa1 \xc3\xb1"
     "and\xc3\xba \xc3\x9c",
     "est\xc3\xa1 \xc3\xb1"
     "and\xc3\xba \xc3\x9c"},
    {"other scripts and emoji kept", "\xce\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
     "\xce\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
    {"neighbours of the escaped ranges kept", "\xc2\xa0\xe2\x80\x8a\xe2\x80\x90\xef\xbf\xbc",
     "\xc2\xa0\xe2\x80\x8a\xe2\x80\x90\xef\xbf\xbc"},
    {"the largest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
};

// Returns piece count times over.
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

} // namespace

TEST(PrintableTest, EscapesControlsInvisibleCharactersAndBadBytesAndKeepsLetters) {
    for (const Shown& c : CASES) {
        // The size goes in with the data, so a NUL inside the text is escaped like the other
        // controls and does not end it.
        EXPECT_EQ(printable(c.text.data(), c.text.size()), c.shown) << c.what;
        // What printable made is shown again as it is: each layer can apply it without doubling
        // a backslash.
        EXPECT_EQ(printable_again(c.shown), c.shown) << c.what;
    }
}

// The difference from printable is the backslash: \x09 already in the text is not turned into
// \x5cx09, while a raw 1b still becomes \x1b.
TEST(PrintableTest, TextEscapedOnceHasWhatItStillHoldsEscapedAndItsBackslashesKept) {
    const Shown cases[] = {
        {"escapes already there", "con\\x09tab", "con\\x09tab"},
        {"a raw control among them", "\\x09 y \x1b[2J", "\\x09 y \\x1b[2J"},
        {"a raw override", "a\xe2\x80\xae", "a\\xe2\\x80\\xae"},
        {"a raw C1 byte", "\x9b", "\\x9b"},
        {"letters", "\xc3\xb1", "\xc3\xb1"},
    };
    for (const Shown& c : cases)
        EXPECT_EQ(printable_again(c.text), c.shown) << c.what;
}

TEST(PrintableTest, AnEchoTakesAtMostItsBytesAndCutsOnlyBetweenCharacters) {
    // One byte short of the limit, so what follows has to go whole: \x01 would need 4 bytes and
    // the accented letter 2.
    const std::string a31(31, 'a');
    // The limit counts bytes after escaping, and the dots come on top of it. The rows put it at
    // 32: twenty digits and an escaped U+202E make 20 + 12 = 32 and fit, while twenty-one digits
    // make 33 and the whole character goes. In the last row four pieces of 7 bytes and one \x1b
    // fill the 32.
    const Shown cases[] = {
        {"short", "hola", "hola"},
        {"empty", "", ""},
        {"exactly the most", std::string(ECHO_MAX, 'a'), std::string(ECHO_MAX, 'a')},
        {"one byte more", std::string(ECHO_MAX + 1, 'a'), std::string(ECHO_MAX, 'a') + "..."},
        {"thousands of bytes", std::string(4000, '\x01'), repeated("\\x01", 8) + "..."},
        {"an escape is never split", a31 + "\x01", a31 + "..."},
        {"a letter is never split", a31 + "\xc3\xa1", a31 + "..."},
        {"an escaped character is never split", "123456789012345678901\xe2\x80\xae",
         "123456789012345678901..."},
        {"an escaped character that fits", "12345678901234567890\xe2\x80\xae",
         "12345678901234567890\\xe2\\x80\\xae"},
        {"escaped, then cut", "\x1b[2J\x1b[2J\x1b[2J\x1b[2J\x1b[2J",
         repeated("\\x1b[2J", 4) + "\\x1b..."},
    };
    for (const Shown& c : cases) {
        std::string echo = printable_echo(c.text.data(), c.text.size());
        EXPECT_EQ(echo, c.shown) << c.what;
        EXPECT_LE(echo.size(), ECHO_MAX + 3) << c.what;
    }
}
