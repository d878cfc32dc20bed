/*
 * Checks a signature with OpenSSL in one of two ways: it verifies an ECDSA one over the digest,
 * and undoes an RSA one with the public operation to compare what comes out.
 */
#include "support/handshake_signatures.h"

#include <openssl/rsa.h>

bool handshake_signature_verifies(EVP_PKEY* key, HandshakeSigning kind, const std::string& bytes,
                                  const std::string& signature) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto signed_bytes = reinterpret_cast<const unsigned char*>(signature.data());
    bool good = false;
    if (kind == HandshakeSigning::ECDSA_DIGEST)
        good = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
               EVP_PKEY_verify(context, signed_bytes, signature.size(), data, bytes.size()) == 1;
    else if (context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(context, kind == HandshakeSigning::RSA_PKCS1
                                                       ? RSA_PKCS1_PADDING
                                                       : RSA_NO_PADDING) == 1) {
        // size goes in as the room there is and comes back as the bytes recovered: PKCS #1 padding
        // takes at least 11 bytes of a 256-byte block, so only that prefix is compared.
        std::string recovered(signature.size(), '\0');
        size_t size = recovered.size();
        good = EVP_PKEY_verify_recover(context, reinterpret_cast<unsigned char*>(recovered.data()),
                                       &size, signed_bytes, signature.size()) == 1 &&
               recovered.substr(0, size) == bytes;
    }
    // Freeing a null context does nothing, so one call serves every path.
    EVP_PKEY_CTX_free(context);
    return good;
}
