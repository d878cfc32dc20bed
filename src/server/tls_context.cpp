#include "server/tls_context.h"

#include "protocol/tls/layer.h"

#include <openssl/pem.h>

// Returns a memory reader of text, or nullptr.
static BIO* text_reader(const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Makes context present the chain in certificate_pem: the first certificate is the server's, the
// rest are the authorities' that the client may need. Returns 0, or -1 when it holds none.
static int use_chain(SSL_CTX* context, const std::string& certificate_pem) {
    BIO* reader = text_reader(certificate_pem);
    X509* own = reader ? PEM_read_bio_X509(reader, nullptr, nullptr, nullptr) : nullptr;
    int result = own != nullptr && SSL_CTX_use_certificate(context, own) == 1 ? 0 : -1;
    X509_free(own);
    while (result == 0) {
        X509* authority = PEM_read_bio_X509(reader, nullptr, nullptr, nullptr);
        if (authority == nullptr)
            break;
        if (SSL_CTX_add0_chain_cert(context, authority) != 1) {
            X509_free(authority);
            result = -1;
        }
    }
    BIO_free(reader);
    return result;
}

// Returns the private key in key_pem, or nullptr when it holds none.
static EVP_PKEY* read_key(const std::string& key_pem) {
    BIO* reader = text_reader(key_pem);
    EVP_PKEY* key = reader ? PEM_read_bio_PrivateKey(reader, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(reader);
    return key;
}

SSL_CTX* server_tls_context(const std::string& certificate_pem, const std::string& key_pem,
                            std::string* why) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = read_key(key_pem);
    if (context == nullptr || prepare_tls_context(context) < 0)
        *why = "no se puede preparar el cifrado";
    else if (use_chain(context, certificate_pem) < 0)
        *why = "el certificado no es un certificado PEM";
    else if (key == nullptr)
        *why = "la clave no es una clave privada PEM sin cifrar";
    else if (SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1)
        *why = "la clave no es la del certificado";
    else {
        EVP_PKEY_free(key);
        // Each connection is a process of its own: a ticket to resume it would never be used.
        SSL_CTX_set_num_tickets(context, 0);
        return context;
    }
    EVP_PKEY_free(key);
    SSL_CTX_free(context);
    return nullptr;
}
