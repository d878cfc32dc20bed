// SHA-256 digests, computed by Nettle as the bytes go by.
#pragma once

#include <cstddef>
#include <nettle/sha2.h>
#include <string>

// Number of hexadecimal digits in a SHA-256 digest.
constexpr size_t SHA256_HEX_SIZE = 64;

// Returns the SHA-256 digest of bytes as 64 lower-case hexadecimal digits.
std::string sha256_of(const std::string& bytes);

// The SHA-256 digest of a stream of bytes, fed in pieces.
class Sha256 {
  public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds size bytes to the stream.
    void add(const void* bytes, size_t size);
    // Ends the stream. Returns its digest as 64 lower-case hexadecimal digits.
    std::string finish();

  private:
    sha256_ctx context_;
};
