// The server's certificate chain and key on their way to a session: read from PEM texts into
// their binary forms, the chain alone carried by the settings message and made into the
// session's context, which presents the same certificates with a key that signs from the keeper,
// for every kind of key that can; keys of a kind that cannot are refused, and forms cut short or
// of another kind make no context.
#include "server/certificates.h"
#include "server/channel.h"
#include "server/conversation/keeper_signed_key.h"
#include "server/options.h"
#include "server/tls_context.h"

#include <functional>
#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace {

constexpr long VALIDITY_DAYS = 30;

// Returns what write puts into a memory writer, as text.
std::string written_text(const std::function<int(BIO*)>& write) {
    BIO* writer = BIO_new(BIO_s_mem());
    std::string text;
    if (writer != nullptr && write(writer) == 1) {
        char* data = nullptr;
        long size = BIO_get_mem_data(writer, &data);
        text.assign(data, static_cast<size_t>(size));
    }
    BIO_free(writer);
    return text;
}

// Returns certificate in PEM.
std::string certificate_pem(X509* certificate) {
    return written_text([&](BIO* writer) { return PEM_write_bio_X509(writer, certificate); });
}

// Returns key in unencrypted PEM.
std::string key_pem(EVP_PKEY* key) {
    return written_text([&](BIO* writer) {
        return PEM_write_bio_PrivateKey(writer, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// A server's key of one kind, its certificate for 127.0.0.1 signed by an authority of the tests',
// and that authority's certificate.
struct SignedServer {
    explicit SignedServer(EVP_PKEY* server_key) : key(server_key) {
        authority_key = new_private_key();
        authority = make_certificate(
            authority_key,
            {.names = {"Autoridad de prueba"}, .days = VALIDITY_DAYS, .authority = true});
        certificate = make_certificate(key, {.names = {"127.0.0.1"},
                                             .days = VALIDITY_DAYS,
                                             .issuer = authority,
                                             .issuer_key = authority_key});
    }
    ~SignedServer() {
        X509_free(certificate);
        X509_free(authority);
        EVP_PKEY_free(key);
        EVP_PKEY_free(authority_key);
    }
    SignedServer(const SignedServer&) = delete;
    SignedServer& operator=(const SignedServer&) = delete;

    EVP_PKEY* key;
    EVP_PKEY* authority_key;
    X509* authority;
    X509* certificate;
};

// Returns the options of a server of one file whose credentials are credentials.
ServerOptions options_with(const TlsCredentials& credentials) {
    ServerOptions options;
    options.files = {"tarea.s"};
    options.tls = credentials;
    return options;
}

} // namespace

TEST(TlsCredentialsTest, OnlyTheChainReachesTheSessionWhoseContextSignsWithTheCertificatesKey) {
    struct Case {
        const char* kind;
        EVP_PKEY* key;
        int type;
    };
    const Case cases[] = {
        {"ECDSA P-256", new_private_key(), EVP_PKEY_EC},
        {"ECDSA P-384", EVP_EC_gen("P-384"), EVP_PKEY_EC},
        {"RSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_RSA},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.key, nullptr) << c.kind;
        SignedServer server(c.key);
        ASSERT_NE(server.certificate, nullptr) << c.kind;
        std::string chain_pem =
            certificate_pem(server.certificate) + certificate_pem(server.authority);
        std::string why;
        TlsCredentials read;
        ASSERT_EQ(read_pem_credentials(chain_pem, key_pem(server.key), &read, &why), 0)
            << c.kind << ": " << why;
        EXPECT_EQ(read.key_type, c.type) << c.kind;
        ASSERT_FALSE(read.key.empty()) << c.kind;

        ChannelMessage settings = settings_message(options_with(read));
        EXPECT_EQ(settings.bytes().find(read.key), std::string::npos) << c.kind;
        ServerOptions received;
        std::vector<std::string> names;
        ASSERT_EQ(read_settings(&settings, &received, &names), 0) << c.kind;
        EXPECT_EQ(received.tls.chain, read.chain) << c.kind;
        EXPECT_TRUE(received.tls.key.empty()) << c.kind;
        EVP_PKEY* signing = keeper_signed_key(received.tls.chain, -1);
        ASSERT_NE(signing, nullptr) << c.kind;
        SSL_CTX* context = server_tls_context(received.tls.chain, signing, &why);
        EVP_PKEY_free(signing);
        ASSERT_NE(context, nullptr) << c.kind << ": " << why;
        EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context), server.certificate), 0) << c.kind;
        EXPECT_EQ(EVP_PKEY_eq(SSL_CTX_get0_privatekey(context), server.key), 1) << c.kind;
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(context, &chain), 1) << c.kind;
        ASSERT_EQ(sk_X509_num(chain), 1) << c.kind;
        EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), server.authority), 0) << c.kind;
        SSL_CTX_free(context);
    }
}

// A key that cannot sign from the keeper is refused at the start, rather than handed to every
// session.
TEST(TlsCredentialsTest, AKeyOfATypeThatCannotSignFromTheKeeperIsRefused) {
    for (const char* type : {"ED25519", "ED448"}) {
        SignedServer server(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
        ASSERT_NE(server.certificate, nullptr) << type;
        std::string why;
        TlsCredentials read;
        EXPECT_EQ(read_pem_credentials(certificate_pem(server.certificate), key_pem(server.key),
                                       &read, &why),
                  -1)
            << type;
        EXPECT_EQ(why, std::string("la clave es de tipo ") + type +
                           ", con el que las sesiones no pueden firmar sin tenerla; use una clave "
                           "EC o RSA")
            << type;
        EXPECT_TRUE(read.chain.empty() && read.key.empty()) << type;
    }
}

TEST(TlsCredentialsTest, ACertificateOrKeyCutShortOrOfAnotherKindMakesNoContext) {
    SignedServer server(new_private_key());
    ASSERT_NE(server.certificate, nullptr);
    std::string why;
    TlsCredentials good;
    ASSERT_EQ(read_pem_credentials(certificate_pem(server.certificate) +
                                       certificate_pem(server.authority),
                                   key_pem(server.key), &good, &why),
              0)
        << why;
    SSL_CTX* context = server_tls_context(good, &why);
    ASSERT_NE(context, nullptr) << why;
    SSL_CTX_free(context);

    struct Case {
        const char* name;
        void (*spoil)(TlsCredentials*);
        std::string reason;
    };
    const Case cases[] = {
        {"the chain's last byte gone", [](TlsCredentials* c) { c->chain.pop_back(); },
         "el certificado recibido no se puede leer"},
        {"a byte after the chain", [](TlsCredentials* c) { c->chain.push_back('\0'); },
         "el certificado recibido no se puede leer"},
        {"no chain", [](TlsCredentials* c) { c->chain.clear(); },
         "el certificado recibido no se puede leer"},
        {"the key's last byte gone", [](TlsCredentials* c) { c->key.pop_back(); },
         "la clave recibida no se puede leer"},
        {"the key taken for another kind", [](TlsCredentials* c) { c->key_type = EVP_PKEY_RSA; },
         "la clave recibida no se puede leer"},
    };
    for (const Case& c : cases) {
        TlsCredentials spoilt = good;
        c.spoil(&spoilt);
        why.clear();
        EXPECT_EQ(server_tls_context(spoilt, &why), nullptr) << c.name;
        EXPECT_EQ(why, c.reason) << c.name;
    }

    // Texts that are not PEM are refused before any binary form is kept.
    TlsCredentials read;
    EXPECT_EQ(read_pem_credentials(key_pem(server.key), key_pem(server.key), &read, &why), -1);
    EXPECT_EQ(why, "el certificado no es un certificado PEM");
    EXPECT_EQ(read_pem_credentials(certificate_pem(server.certificate),
                                   certificate_pem(server.certificate), &read, &why),
              -1);
    EXPECT_EQ(why, "la clave no es una clave privada PEM sin cifrar");
    EXPECT_TRUE(read.chain.empty() && read.key.empty());
}
