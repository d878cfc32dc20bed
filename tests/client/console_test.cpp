// read_line over a real stream: the line as it comes, the newline replaced, the end of input,
// and the bound of the caller's buffer.
#include "commands/console.h"
#include "protocol/message.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One call's expected outcome: the result and, for a line, the bytes stored before the NUL.
struct Call {
    // The count of bytes stored, without the newline. 0 is an empty line and -1 the end of input,
    // so the two stay distinct.
    int result;
    std::string line;
};

// The calls run in order on one stream, so each also checks where the one before it stopped
// reading.
struct LineCase {
    const char* name;
    std::string input;
    std::vector<Call> calls;
};

constexpr size_t GUARD_SIZE = 64;
constexpr unsigned char GUARD_BYTE = 0xA5;
// One byte of the buffer is kept for the closing NUL.
constexpr size_t LONGEST_LINE = LINE_BUFFER_SIZE - 1;

// Returns a read stream over a pipe that holds input and then ends.
FILE* stream_over(const std::string& input) {
    int ends[2];
    if (pipe(ends) != 0)
        return nullptr;
    // Nobody reads yet, so the whole input must fit in the pipe or this write would block. The
    // longest input here is 5007 bytes.
    if (write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return nullptr;
    // With the write end closed, the reader meets the end of input after the last byte; otherwise
    // the final calls would wait forever.
    close(ends[1]);
    return fdopen(ends[0], "r");
}

// A line counts only once its newline arrives: "ab" cut off by the end of input gives -1, not 2. A
// line that is too long keeps its first LONGEST_LINE bytes and loses the rest up to the newline,
// so the next call returns "z" and not the leftover.
const LineCase LINE_CASES[] = {
    {"empty line", "\n", {{0, ""}, {-1, ""}}},
    {"abc", "abc\n", {{3, "abc"}, {-1, ""}}},
    {"two lines in a row", "x\ny\n", {{1, "x"}, {1, "y"}, {-1, ""}}},
    {"end of input before anything", "", {{-1, ""}}},
    {"end of input after ab", "ab", {{-1, ""}}},
    {"carriage return before the newline", "ab\r\n", {{3, "ab\r"}}},
    {"NUL inside", std::string("a\0b\n", 4), {{3, std::string("a\0b", 3)}}},
    {"byte 255 is no end of input",
     "a\xff"
     "b\n",
     {{3, "a\xff"
          "b"},
      {-1, ""}}},
    {"blanks and tabs kept", "  a \t b  \n", {{9, "  a \t b  "}}},
    {"longest line that fits",
     std::string(LONGEST_LINE, 'q') + "\nz\n",
     {{static_cast<int>(LONGEST_LINE), std::string(LONGEST_LINE, 'q')}, {1, "z"}}},
    {"one byte too long",
     std::string(LONGEST_LINE, 'r') + "s\nz\n",
     {{static_cast<int>(LONGEST_LINE), std::string(LONGEST_LINE, 'r')}, {1, "z"}}},
    {"5000 bytes then a short line",
     std::string(5000, 'w') + "\nshort\n",
     {{static_cast<int>(LONGEST_LINE), std::string(LONGEST_LINE, 'w')}, {5, "short"}, {-1, ""}}},
    {"long line cut off by the end of input", std::string(5000, 'v'), {{-1, ""}}},
};

TEST(ConsoleTest, ReadLineTable) {
    for (const LineCase& test : LINE_CASES) {
        SCOPED_TRACE(test.name);
        FILE* stream = stream_over(test.input);
        ASSERT_NE(stream, nullptr);
        // The guard bytes sit directly behind the space that read_line may use, so a write past
        // its end changes one of them.
        std::vector<unsigned char> storage(LINE_BUFFER_SIZE + GUARD_SIZE, GUARD_BYTE);
        char* buffer = reinterpret_cast<char*>(storage.data());
        for (size_t i = 0; i < test.calls.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const Call& expected = test.calls[i];
            int got = read_line(stream, buffer);
            EXPECT_EQ(got, expected.result);
            // The buffer is looked at only when the result is the expected length, which keeps got
            // a valid index below.
            if (expected.result >= 0 && got == expected.result) {
                // Built from the length and not from the NUL, because a line may hold a NUL
                // itself: "a\0b" has 3 bytes.
                EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), expected.line);
                EXPECT_EQ(buffer[got], '\0');
            }
            for (size_t g = LINE_BUFFER_SIZE; g < storage.size(); ++g)
                ASSERT_EQ(storage[g], GUARD_BYTE) << "written beyond the buffer at " << g;
        }
        fclose(stream);
    }
}

} // namespace
