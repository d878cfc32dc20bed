/*
 * Zeroes a string's bytes before clearing it, while size() still covers them.
 */
#include "server/wipe.h"

#include <cstring>

void wipe_text(std::string* text) {
    explicit_bzero(text->data(), text->size());
    text->clear();
}
