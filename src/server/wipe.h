// Secrets held in memory no longer than they are needed.
#pragma once

#include <string>

// Overwrites every byte of text, in a way the compiler keeps, then empties it: for the text of
// a private key or a message that carried one.
void wipe_text(std::string* text);
