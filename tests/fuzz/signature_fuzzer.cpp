// libFuzzer target: the keeper's signature of a session's handshake (server/handshake_signature.h)
// asked for with arbitrary bytes, as a session taken over could ask for it.
//
// The input's first byte chooses: bit 0, the key (EC P-256 or RSA 2048); bits 1 and 2, the kind
// of signature asked for (0 to 3: the three kinds and one the channel does not know); bit 3, for
// an RSA block, whether the block is made by the library as a handshake makes it (an RSA-PSS
// encoding of a digest and salt from the input) before the rest of the input is laid over it,
// byte by byte with exclusive or; bits 4 and 5, that encoding's digest (SHA-256, SHA-384,
// SHA-512). The rest of the input is the bytes to sign, or the digest, salt and changes.
//
// Every signature made must be one that a handshake's check accepts: the ECDSA signature verifies
// over the bytes as a digest; the RSA signature, opened with the public key, gives back the
// bytes (the block as it is, the DigestInfo without its PKCS #1 padding). An ECDSA digest of 1 to
// 64 bytes, and an unchanged block of the library's own encoding, must be signed; a signature the
// library could not make aborts too.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "server/channel.h"
#include "server/handshake_signature.h"
#include "server/options.h"
#include "support/handshake_signatures.h"

#include <cstdint>
#include <cstdlib>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string>

namespace {

// The input's first byte.
constexpr unsigned char RSA_BIT = 0x01;
constexpr int KIND_SHIFT = 1;
constexpr unsigned char KIND_MASK = 0x03;
constexpr unsigned char ENCODED_BIT = 0x08;
constexpr int DIGEST_SHIFT = 4;
constexpr unsigned char DIGEST_MASK = 0x03;

// The digests of an RSA-PSS encoding that a handshake makes.
const EVP_MD* const PSS_DIGESTS[] = {EVP_sha256(), EVP_sha384(), EVP_sha512(), EVP_sha256()};

// One key of the keeper, and the credentials that carry it.
struct Key {
    EVP_PKEY* pair = nullptr;
    TlsCredentials credentials;
};

// Returns pair with its credentials: the private key in its type's own form, as the keeper
// holds it.
Key make_key(EVP_PKEY* pair) {
    if (pair == nullptr)
        abort();
    Key key{pair, {}};
    unsigned char* der = nullptr;
    int size = i2d_PrivateKey(pair, &der);
    if (size <= 0)
        abort();
    key.credentials.key.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    key.credentials.key_type = EVP_PKEY_get_base_id(pair);
    OPENSSL_free(der);
    return key;
}

// Returns the key of the input's choice, each made once.
const Key& key_for(bool rsa) {
    static const Key ec = make_key(EVP_EC_gen("P-256"));
    static const Key rsa_key = make_key(EVP_RSA_gen(2048));
    return rsa ? rsa_key : ec;
}

// Returns the block that the library makes as a handshake signs: the RSA-PSS encoding for key
// with digest of the digest given in the input's first bytes (as long as the digest, padded with
// zeros) and a salt as long, or an empty string when it cannot.
std::string encoded_block(EVP_PKEY* key, const EVP_MD* digest, const std::string& input) {
    auto size = static_cast<size_t>(EVP_MD_get_size(digest));
    std::string hash = input.substr(0, size);
    hash.resize(size, '\0');
    std::string block(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    if (RSA_padding_add_PKCS1_PSS_mgf1(const_cast<RSA*>(EVP_PKEY_get0_RSA(key)),
                                       reinterpret_cast<unsigned char*>(block.data()),
                                       reinterpret_cast<const unsigned char*>(hash.data()), digest,
                                       digest, static_cast<int>(size)) != 1)
        return "";
    return block;
}

// Returns whether block is an RSA-PSS encoding for key with digest and a salt as long as the
// digest, as the library's own MGF1 unmasks it: its data block zeros, then 0x01, then the salt,
// and 0xbc last (the digest inside cannot be checked without the message).
bool is_pss_encoding(EVP_PKEY* key, const EVP_MD* digest, const std::string& block) {
    int bits = EVP_PKEY_get_bits(key);
    auto hash = static_cast<size_t>(EVP_MD_get_size(digest));
    auto encoding = reinterpret_cast<const unsigned char*>(block.data());
    size_t size = block.size();
    if ((bits - 1) % 8 == 0) {
        if (size == 0 || encoding[0] != 0)
            return false;
        ++encoding;
        --size;
    }
    if (size < 2 * hash + 2 || encoding[size - 1] != 0xbc)
        return false;
    size_t masked = size - hash - 1;
    std::string data(masked, '\0');
    auto unmasked = reinterpret_cast<unsigned char*>(data.data());
    if (PKCS1_MGF1(unmasked, static_cast<long>(masked), encoding + masked, static_cast<long>(hash),
                   digest) != 0)
        return false;
    for (size_t i = 0; i < masked; ++i)
        unmasked[i] ^= encoding[i];
    unmasked[0] &= static_cast<unsigned char>(0xff >> (8 * size - (bits - 1)));
    size_t zeros = masked - hash - 1;
    return data.find_first_not_of('\0') == zeros && unmasked[zeros] == 0x01;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned char choice = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const Key& key = key_for((choice & RSA_BIT) != 0);
    auto kind = static_cast<HandshakeSigning>((choice >> KIND_SHIFT) & KIND_MASK);
    std::string bytes = rest;
    bool must_sign = kind == HandshakeSigning::ECDSA_DIGEST &&
                     key.credentials.key_type == EVP_PKEY_EC && !bytes.empty() &&
                     bytes.size() <= HANDSHAKE_DIGEST_MAX;
    if (kind == HandshakeSigning::RSA_BLOCK && key.credentials.key_type == EVP_PKEY_RSA &&
        (choice & ENCODED_BIT) != 0) {
        const EVP_MD* digest = PSS_DIGESTS[(choice >> DIGEST_SHIFT) & DIGEST_MASK];
        bytes = encoded_block(key.pair, digest, rest);
        if (bytes.empty())
            abort();
        auto skipped = static_cast<size_t>(EVP_MD_get_size(digest));
        std::string changes = rest.size() > skipped ? rest.substr(skipped) : "";
        bool changed = false;
        for (size_t i = 0; i < changes.size() && i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(bytes[i] ^ changes[i]);
            changed = changed || changes[i] != 0;
        }
        must_sign = !changed;
    }
    std::string signature;
    int result = sign_handshake(key.credentials, kind, bytes, &signature);
    if (result < 0 || (result == 0 && must_sign) ||
        (result == 1 && !handshake_signature_verifies(key.pair, kind, bytes, signature)))
        abort();
    // A block signed is one a handshake makes: the keeper is no raw RSA oracle.
    if (result == 1 && kind == HandshakeSigning::RSA_BLOCK) {
        bool encoding = false;
        for (const EVP_MD* digest : PSS_DIGESTS)
            encoding = encoding || is_pss_encoding(key.pair, digest, bytes);
        if (!encoding)
            abort();
    }
    return 0;
}
