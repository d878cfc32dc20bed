// SHA-256 digests, computed by OpenSSL's libcrypto as the bytes go by.
#pragma once

#include <cstddef>
#include <string>

// Number of hexadecimal digits in a SHA-256 digest.
constexpr size_t SHA256_HEX_SIZE = 64;

// The SHA-256 digest of a stream of bytes, fed in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds size bytes to the stream. Returns 0, or -1 when the library fails.
    int add(const void* bytes, size_t size);
    // Ends the stream. Returns its digest as 64 lower-case hexadecimal digits, or an empty
    // text when the library failed at any step.
    std::string finish();

  private:
    struct evp_md_ctx_st* context_;
    bool failed_ = false;
};
