/*
 * Wraps Nettle's SHA-256 context so that bytes can be added in pieces, with sha256_of as the
 * one-call form for a string already in memory.
 */
#include "server/store/digest.h"

Sha256::Sha256() {
    sha256_init(&context_);
}

void Sha256::add(const void* bytes, size_t size) {
    sha256_update(&context_, size, static_cast<const uint8_t*>(bytes));
}

std::string Sha256::finish() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context_, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        // The high half goes first: byte 0x3f gives "3f".
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

std::string sha256_of(const std::string& bytes) {
    Sha256 digest;
    digest.add(bytes.data(), bytes.size());
    return digest.finish();
}
