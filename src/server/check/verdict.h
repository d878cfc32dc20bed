// What a run of the course's check gave, as the keeper hands it to the session and records it
// beside the version.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The most bytes of the check's output shown to the student and kept beside the version, the
// note of a cut included.
constexpr size_t CHECK_SHOWN_MAX = 64 * 1024;

// How a run of the check ended.
enum class CheckEnd {
    PASSED,  // it ended with status 0
    FAILED,  // it ended otherwise, within its limits
    LIMIT,   // it went past a limit and was ended
    NOT_RUN, // it could not be started
};

// What a run of the check gave.
struct CheckRun {
    CheckEnd end = CheckEnd::NOT_RUN;
    std::string limit;                // LIMIT: which, in words for the student and the record
    std::chrono::milliseconds took{}; // from its start to its end
    std::string output;               // its output as printable makes it, line by line, cut
                                      // with a note past CHECK_SHOWN_MAX
};

// Returns the words of a check's end for the record and the listing ("superada", "no superada",
// "limite de ...", "no realizada").
std::string verdict_words(const CheckRun& run);
