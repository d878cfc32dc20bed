// The library reaches a key that signs elsewhere only through its methods of EC and RSA keys,
// which it keeps for compatibility and marks as deprecated; this file alone uses them, so the
// mark is lifted here, before any of its headers.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "server/conversation/keeper_signed_key.h"

#include "server/channel.h"

#include <cerrno>
#include <cstring>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>

namespace {

// The keeper's end of the channel, the bounds of the wait for it, and what went wrong.
struct KeeperSigning {
    int channel = -1;
    Peer waits{-1};
    const char* failure = nullptr;
};

KeeperSigning signing;

// Records why the keeper's signature did not come, from error, the errno of the failed step.
void failed_because(int error) {
    signing.failure = error == ETIMEDOUT   ? "el servidor no firmo el saludo a tiempo"
                      : error == ECANCELED ? "el servidor se detiene"
                                           : "el servidor no firmo el saludo";
}

// Asks the keeper for the signature of kind over bytes (size of them), within the handshake's
// waits, into signature (of at most most bytes). Returns its size, or -1.
int ask_keeper(HandshakeSigning kind, const unsigned char* bytes, size_t size,
               unsigned char* signature, size_t most) {
    ChannelMessage request(static_cast<unsigned char>(Request::SIGN_HANDSHAKE));
    request.put(static_cast<int64_t>(kind))
        .put(std::string(reinterpret_cast<const char*>(bytes), size));
    Peer keeper{signing.channel, signing.waits.deadline, signing.waits.cancel};
    ChannelMessage reply;
    std::string made;
    if (send_message(signing.channel, request) < 0 || wait_for(keeper, POLLIN) < 0) {
        failed_because(errno);
        return -1;
    }
    if (receive_message(signing.channel, &reply) != 1 ||
        reply.kind() != static_cast<unsigned char>(Reply::DONE) ||
        !reply.take(&made, HANDSHAKE_SIGNATURE_MAX) || !reply.finished() || made.empty() ||
        made.size() > most) {
        failed_because(EPROTO);
        return -1;
    }
    memcpy(signature, made.data(), made.size());
    return static_cast<int>(made.size());
}

// The EC key's signing (ECDSA_sign's): the keeper signs digest. Returns 1, or 0.
int sign_ec(int, const unsigned char* digest, int digest_size, unsigned char* signature,
            unsigned int* signature_size, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
    int most = ECDSA_size(key);
    if (digest_size <= 0 || most <= 0)
        return 0;
    int made = ask_keeper(HandshakeSigning::ECDSA_DIGEST, digest, static_cast<size_t>(digest_size),
                          signature, static_cast<size_t>(most));
    if (made < 0)
        return 0;
    *signature_size = static_cast<unsigned int>(made);
    return 1;
}

// The RSA key's private operation (RSA_private_encrypt's), the only one a handshake uses: the
// keeper carries it out on size bytes of block, padded with padding. Returns the signature's
// size, or -1.
int sign_rsa(int size, const unsigned char* block, unsigned char* signature, RSA* key,
             int padding) {
    int modulus = RSA_size(key);
    if (size <= 0 || modulus <= 0 || (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING))
        return -1;
    int made = ask_keeper(
        padding == RSA_NO_PADDING ? HandshakeSigning::RSA_BLOCK : HandshakeSigning::RSA_PKCS1,
        block, static_cast<size_t>(size), signature, static_cast<size_t>(modulus));
    return made == modulus ? made : -1;
}

// Returns the methods of an EC key whose signing is sign_ec, the rest the library's own; made
// once, for the process's life. Returns nullptr when they cannot be made.
EC_KEY_METHOD* ec_method() {
    static EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* made = EC_KEY_METHOD_new(EC_KEY_get_default_method());
        if (made == nullptr)
            return made;
        int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) =
            nullptr;
        EC_KEY_METHOD_get_sign(made, nullptr, &setup, &sign_sig);
        EC_KEY_METHOD_set_sign(made, sign_ec, setup, sign_sig);
        return made;
    }();
    return method;
}

// Returns the methods of an RSA key whose private operation is sign_rsa, the rest the library's
// own; made once, for the process's life. Returns nullptr when they cannot be made.
RSA_METHOD* rsa_method() {
    static RSA_METHOD* method = [] {
        RSA_METHOD* made = RSA_meth_dup(RSA_get_default_method());
        if (made != nullptr && RSA_meth_set_priv_enc(made, sign_rsa) != 1) {
            RSA_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// Returns a key with public's EC key, signed through the keeper, or nullptr.
EVP_PKEY* keeper_signed_ec(const EVP_PKEY* public_key) {
    const EC_KEY* own = EVP_PKEY_get0_EC_KEY(public_key);
    EC_KEY* copy = own != nullptr && ec_method() != nullptr ? EC_KEY_dup(own) : nullptr;
    EVP_PKEY* key = copy != nullptr ? EVP_PKEY_new() : nullptr;
    if (key != nullptr && EC_KEY_set_method(copy, ec_method()) == 1 &&
        EVP_PKEY_assign_EC_KEY(key, copy) == 1)
        return key;
    EVP_PKEY_free(key);
    EC_KEY_free(copy);
    return nullptr;
}

// Returns a key with public's RSA key, signed through the keeper, or nullptr.
EVP_PKEY* keeper_signed_rsa(const EVP_PKEY* public_key) {
    const RSA* own = EVP_PKEY_get0_RSA(public_key);
    RSA* copy = own != nullptr && rsa_method() != nullptr ? RSAPublicKey_dup(own) : nullptr;
    EVP_PKEY* key = copy != nullptr ? EVP_PKEY_new() : nullptr;
    if (key != nullptr && RSA_set_method(copy, rsa_method()) == 1 &&
        EVP_PKEY_assign_RSA(key, copy) == 1)
        return key;
    EVP_PKEY_free(key);
    RSA_free(copy);
    return nullptr;
}

} // namespace

EVP_PKEY* keeper_signed_key(const std::string& chain, int channel) {
    auto bytes = reinterpret_cast<const unsigned char*>(chain.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(chain.size()));
    const EVP_PKEY* public_key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    EVP_PKEY* key = nullptr;
    if (public_key != nullptr && EVP_PKEY_get_base_id(public_key) == EVP_PKEY_EC)
        key = keeper_signed_ec(public_key);
    else if (public_key != nullptr && EVP_PKEY_get_base_id(public_key) == EVP_PKEY_RSA)
        key = keeper_signed_rsa(public_key);
    X509_free(certificate);
    signing.channel = channel;
    return key;
}

void bound_keeper_signing(const Peer& peer) {
    signing.waits = peer;
    signing.failure = nullptr;
}

const char* keeper_signing_failure() {
    return signing.failure;
}
