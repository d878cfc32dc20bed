#include "server/tls_context.h"

#include "protocol/tls/layer.h"
#include "server/wipe.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// Returns a memory reader of text, or nullptr.
static BIO* text_reader(const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Appends the binary form of certificate to chain. Returns 0, or -1.
static int append_certificate(X509* certificate, std::string* chain) {
    unsigned char* der = nullptr;
    int size = i2d_X509(certificate, &der);
    if (size <= 0)
        return -1;
    chain->append(reinterpret_cast<char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return 0;
}

// Reads every certificate of the PEM text certificate_pem into chain, one after another. Returns
// 0, or -1 when it holds none or a broken one.
static int read_pem_chain(const std::string& certificate_pem, std::string* chain) {
    BIO* reader = text_reader(certificate_pem);
    int result = -1;
    while (reader != nullptr) {
        X509* certificate = PEM_read_bio_X509(reader, nullptr, nullptr, nullptr);
        if (certificate == nullptr)
            break;
        result = append_certificate(certificate, chain);
        X509_free(certificate);
        if (result < 0)
            break;
    }
    BIO_free(reader);
    return result;
}

// Reads the PEM private key key_pem into key, in its type's own binary form, and its type into
// *type. Returns 0, or -1 when it holds none.
static int read_pem_key(const std::string& key_pem, std::string* key, int* type) {
    BIO* reader = text_reader(key_pem);
    EVP_PKEY* read = reader ? PEM_read_bio_PrivateKey(reader, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(reader);
    unsigned char* der = nullptr;
    int size = read != nullptr ? i2d_PrivateKey(read, &der) : 0;
    if (size > 0) {
        key->assign(reinterpret_cast<char*>(der), static_cast<size_t>(size));
        *type = EVP_PKEY_get_base_id(read);
        OPENSSL_clear_free(der, static_cast<size_t>(size));
    }
    EVP_PKEY_free(read);
    return size > 0 ? 0 : -1;
}

// Returns true when a key of type can sign in the keeper for a session (see
// conversation/keeper_signed_key.h).
static bool signs_for_sessions(int type) {
    return type == EVP_PKEY_EC || type == EVP_PKEY_RSA;
}

int read_pem_credentials(const std::string& certificate_pem, const std::string& key_pem,
                         TlsCredentials* credentials, std::string* why) {
    wipe_text(&credentials->key);
    *credentials = TlsCredentials();
    if (read_pem_chain(certificate_pem, &credentials->chain) < 0)
        *why = "el certificado no es un certificado PEM";
    else if (read_pem_key(key_pem, &credentials->key, &credentials->key_type) < 0)
        *why = "la clave no es una clave privada PEM sin cifrar";
    else if (!signs_for_sessions(credentials->key_type))
        *why = std::string("la clave es de tipo ") + OBJ_nid2sn(credentials->key_type) +
               ", con el que las sesiones no pueden firmar sin tenerla; use una clave EC o RSA";
    else
        return 0;
    wipe_text(&credentials->key);
    credentials->chain.clear();
    return -1;
}

// Makes context present chain, certificates in binary form one after another: the first is the
// server's, the rest are the authorities' that the client may need. Returns 0, or -1 when it
// holds none or anything else.
static int use_chain(SSL_CTX* context, const std::string& chain) {
    auto next = reinterpret_cast<const unsigned char*>(chain.data());
    const unsigned char* end = next + chain.size();
    X509* own = d2i_X509(nullptr, &next, static_cast<long>(end - next));
    int result = own != nullptr && SSL_CTX_use_certificate(context, own) == 1 ? 0 : -1;
    X509_free(own);
    while (result == 0 && next != end) {
        X509* authority = d2i_X509(nullptr, &next, static_cast<long>(end - next));
        if (authority == nullptr || SSL_CTX_add0_chain_cert(context, authority) != 1) {
            X509_free(authority);
            result = -1;
        }
    }
    return result;
}

EVP_PKEY* decode_private_key(const TlsCredentials& credentials) {
    auto bytes = reinterpret_cast<const unsigned char*>(credentials.key.data());
    return d2i_PrivateKey(credentials.key_type, nullptr, &bytes,
                          static_cast<long>(credentials.key.size()));
}

SSL_CTX* server_tls_context(const std::string& chain, EVP_PKEY* key, std::string* why) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || prepare_tls_context(context) < 0)
        *why = "no se puede preparar el cifrado";
    else if (use_chain(context, chain) < 0)
        *why = "el certificado recibido no se puede leer";
    else if (key == nullptr)
        *why = "la clave recibida no se puede leer";
    else if (SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1)
        *why = "la clave no es la del certificado";
    else {
        // Each connection is a process of its own: a ticket to resume it would never be used.
        SSL_CTX_set_num_tickets(context, 0);
        return context;
    }
    SSL_CTX_free(context);
    return nullptr;
}

SSL_CTX* server_tls_context(const TlsCredentials& credentials, std::string* why) {
    EVP_PKEY* key = decode_private_key(credentials);
    SSL_CTX* context = server_tls_context(credentials.chain, key, why);
    EVP_PKEY_free(key);
    return context;
}

SSL_CTX* server_tls_context(const std::string& certificate_pem, const std::string& key_pem,
                            std::string* why) {
    TlsCredentials credentials;
    SSL_CTX* context = read_pem_credentials(certificate_pem, key_pem, &credentials, why) == 0
                           ? server_tls_context(credentials, why)
                           : nullptr;
    wipe_text(&credentials.key);
    return context;
}
