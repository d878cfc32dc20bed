/*
 * Hashes the certificate's DER form and spells the digest out byte by byte.
 */
#include "protocol/tls/fingerprint.h"

#include <cstdio>

std::string certificate_fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
        return "";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // The longest piece, such as ":C0", fills pair exactly with its terminator.
        char pair[4];
        snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : ":", digest[i]);
        text += pair;
    }
    return text;
}
