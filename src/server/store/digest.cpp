/*
 * Feeds bytes to an OpenSSL digest context piece by piece. The first failure sticks in failed_, so
 * checking the result of finish is enough; nothing can be added after it.
 */
#include "server/store/digest.h"

#include <openssl/evp.h>

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

int Sha256::add(const void* bytes, size_t size) {
    if (!failed_ && EVP_DigestUpdate(context_, bytes, size) != 1)
        failed_ = true;
    return failed_ ? -1 : 0;
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(context_, digest, &size) != 1) {
        failed_ = true;
        return "";
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3a gives "3", then "a".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xf];
    }
    return text;
}
