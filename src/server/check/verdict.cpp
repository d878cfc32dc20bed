/*
 * Puts a run's end into Spanish words, reading run.limit only for LIMIT.
 */
#include "server/check/verdict.h"

std::string verdict_words(const CheckRun& run) {
    switch (run.end) {
    case CheckEnd::PASSED:
        return "superada";
    case CheckEnd::FAILED:
        return "no superada";
    case CheckEnd::LIMIT:
        return "no superada: " + run.limit;
    // NOT_RUN, the end a fresh CheckRun starts with, lands here.
    default:
        return "no realizada";
    }
}
