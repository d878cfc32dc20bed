#include "server/handshake_signature.h"

#include "server/tls_context.h"
#include "server/wipe.h"

#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

namespace {

// The last byte of every RSA-PSS encoding, and the byte that ends its zeros before the salt.
constexpr unsigned char PSS_TRAILER = 0xbc;
constexpr unsigned char PSS_SALT_MARK = 0x01;

// The digests a handshake's RSA-PSS encoding may be made with.
constexpr const char* PSS_DIGESTS[] = {"SHA256", "SHA384", "SHA512"};

// Fills mask with MGF1 over seed with digest (RFC 8017, B.2.1). Returns true, or false when the
// digest fails.
bool mgf1(const EVP_MD* digest, const unsigned char* seed, size_t seed_size,
          std::vector<unsigned char>* mask) {
    std::vector<unsigned char> input(seed, seed + seed_size);
    input.resize(seed_size + 4);
    unsigned char block[EVP_MAX_MD_SIZE];
    for (size_t done = 0, counter = 0; done < mask->size(); ++counter) {
        for (size_t i = 0; i < 4; ++i)
            input[seed_size + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
        unsigned int size = 0;
        if (EVP_Digest(input.data(), input.size(), block, &size, digest, nullptr) != 1)
            return false;
        size_t taken = std::min<size_t>(size, mask->size() - done);
        memcpy(mask->data() + done, block, taken);
        done += taken;
    }
    return true;
}

// Tells whether block (the modulus's size, of a modulus of bits bits) is an RSA-PSS encoding
// made with digest and a salt as long as it (RFC 8017, 9.1.2, all but the digest's comparison,
// which the keeper cannot make: it never sees the message).
bool pss_encoded_with(const std::string& block, int bits, const char* digest_name) {
    if (block.empty())
        return false;
    EVP_MD* digest = EVP_MD_fetch(nullptr, digest_name, nullptr);
    auto size = static_cast<size_t>(digest != nullptr ? EVP_MD_get_size(digest) : 0);
    auto encoding = reinterpret_cast<const unsigned char*>(block.data());
    size_t encoding_size = block.size();
    // The encoding is one bit shorter than the modulus: a whole byte of zero when that is a
    // multiple of 8, else the top bits of the first byte.
    int top_bits = (bits - 1) & 7;
    if (top_bits == 0) {
        if (encoding[0] != 0)
            size = 0;
        ++encoding;
        --encoding_size;
    }
    bool encoded = size > 0 && encoding_size >= 2 * size + 2 &&
                   encoding[encoding_size - 1] == PSS_TRAILER &&
                   (top_bits == 0 || (encoding[0] >> top_bits) == 0);
    if (encoded) {
        size_t masked_size = encoding_size - size - 1;
        std::vector<unsigned char> mask(masked_size);
        encoded = mgf1(digest, encoding + masked_size, size, &mask);
        for (size_t i = 0; encoded && i < masked_size; ++i)
            mask[i] ^= encoding[i];
        if (encoded && top_bits != 0)
            mask[0] &= static_cast<unsigned char>(0xff >> (8 - top_bits));
        size_t zeros = masked_size - size - 1;
        for (size_t i = 0; encoded && i < zeros; ++i)
            encoded = mask[i] == 0;
        encoded = encoded && mask[zeros] == PSS_SALT_MARK;
    }
    EVP_MD_free(digest);
    return encoded;
}

// Tells whether bytes are the DER DigestInfo of a digest of at most HANDSHAKE_DIGEST_MAX bytes.
bool is_digest_info(const std::string& bytes) {
    auto next = reinterpret_cast<const unsigned char*>(bytes.data());
    X509_SIG* info = d2i_X509_SIG(nullptr, &next, static_cast<long>(bytes.size()));
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    if (info != nullptr)
        X509_SIG_get0(info, &algorithm, &digest);
    bool whole = info != nullptr &&
                 next == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    bool fits = digest != nullptr && ASN1_STRING_length(digest) > 0 &&
                static_cast<size_t>(ASN1_STRING_length(digest)) <= HANDSHAKE_DIGEST_MAX;
    X509_SIG_free(info);
    return whole && fits;
}

// Tells whether kind and bytes make a request that key signs.
bool signable(EVP_PKEY* key, HandshakeSigning kind, const std::string& bytes) {
    int type = EVP_PKEY_get_base_id(key);
    auto modulus = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (type == EVP_PKEY_EC)
        return kind == HandshakeSigning::ECDSA_DIGEST && !bytes.empty() &&
               bytes.size() <= HANDSHAKE_DIGEST_MAX;
    if (type != EVP_PKEY_RSA)
        return false;
    if (kind == HandshakeSigning::RSA_PKCS1)
        return bytes.size() + RSA_PKCS1_PADDING_SIZE <= modulus && is_digest_info(bytes);
    if (kind != HandshakeSigning::RSA_BLOCK || bytes.size() != modulus)
        return false;
    for (const char* digest : PSS_DIGESTS)
        if (pss_encoded_with(bytes, EVP_PKEY_get_bits(key), digest))
            return true;
    return false;
}

// Signs bytes with key, as kind asks, into signature. Returns 0, or -1.
int sign_with(EVP_PKEY* key, HandshakeSigning kind, const std::string& bytes,
              std::string* signature) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t size = 0;
    auto input = reinterpret_cast<const unsigned char*>(bytes.data());
    int padding = kind == HandshakeSigning::RSA_BLOCK ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    int result = -1;
    if (context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
        (kind == HandshakeSigning::ECDSA_DIGEST ||
         EVP_PKEY_CTX_set_rsa_padding(context, padding) == 1) &&
        EVP_PKEY_sign(context, nullptr, &size, input, bytes.size()) == 1) {
        signature->resize(size);
        if (EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature->data()), &size,
                          input, bytes.size()) == 1) {
            signature->resize(size);
            result = 0;
        }
    }
    EVP_PKEY_CTX_free(context);
    if (result < 0)
        signature->clear();
    return result;
}

// Returns a reference to the private key of credentials, decoded once for every session's
// signature (OpenSSL's decoders take longer than the signature), or nullptr.
EVP_PKEY* decoded_key(const TlsCredentials& credentials) {
    static std::mutex lock;
    static std::string decoded_from;
    static EVP_PKEY* decoded = nullptr;
    std::lock_guard<std::mutex> held(lock);
    if (decoded == nullptr || decoded_from != credentials.key) {
        EVP_PKEY_free(decoded);
        wipe_text(&decoded_from);
        decoded = decode_private_key(credentials);
        if (decoded != nullptr)
            decoded_from = credentials.key;
    }
    if (decoded != nullptr && EVP_PKEY_up_ref(decoded) != 1)
        return nullptr;
    return decoded;
}

} // namespace

int sign_handshake(const TlsCredentials& credentials, HandshakeSigning kind,
                   const std::string& bytes, std::string* signature) {
    EVP_PKEY* key = decoded_key(credentials);
    int result = -1;
    if (key != nullptr)
        result = !signable(key, kind, bytes)                   ? 0
                 : sign_with(key, kind, bytes, signature) == 0 ? 1
                                                               : -1;
    EVP_PKEY_free(key);
    return result;
}
