// One file upload, received from the client and stored only when it arrived whole.
#pragma once

#include <cstdint>
#include <string>

// Asks the client for the file requested (its path on the client's machine) and stores its
// content as name in folder, which appears only once exactly the announced number of bytes has
// arrived. Returns the size stored, or -1 with failure set to why nothing was stored.
int64_t receive_upload(int connection, const char* requested, const std::string& folder,
                       const std::string& name, const char** failure);
