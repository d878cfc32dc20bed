// The transport of a client built with the course's certificate: TLS, with the server's chain
// verified against that certificate alone and its name checked, or no dialogue at all.
#include "protocol/tls/fingerprint.h"
#include "protocol/tls/layer.h"
#include "protocol/tls/library.h"
#include "session/server_certificate.h"
#include "session/transport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

// What the student is told when the server cannot be trusted or reached encrypted.
constexpr const char* NOT_TLS_TEXT =
    "El servidor no usa conexion cifrada: no es el servidor del curso o no esta bien "
    "configurado: no se ha enviado nada";
constexpr const char* NOT_COURSE_TEXT =
    "El certificado del servidor no es el del curso: no se ha enviado nada";
constexpr const char* NAME_TEXT = "El certificado del servidor no es para el nombre %s: no se ha "
                                  "enviado nada";
constexpr const char* VALIDITY_TEXT =
    "El certificado del servidor ha caducado o aun no es valido: no se ha enviado nada";
constexpr const char* CUT_TEXT =
    "La conexion cifrada con el servidor se corto antes de establecerse";
constexpr const char* FAILED_TEXT = "No se pudo establecer la conexion cifrada con el servidor";

// Returns the course's certificate, or nullptr when the built-in text holds none.
static X509* course_certificate() {
    BIO* text = BIO_new_mem_buf(SERVER_CERTIFICATE_PEM, -1);
    X509* certificate = text ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(text);
    return certificate;
}

// Prints text, filled in with name, on its own line on standard error after what standard
// output still holds. Returns -1.
static int refuse(const char* text, const char* name = "") {
    fflush(stdout);
    fprintf(stderr, text, name);
    fputc('\n', stderr);
    return -1;
}

// Returns a context that trusts the course's certificate alone and verifies the server with it,
// or nullptr.
static SSL_CTX* client_context() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    X509* certificate = course_certificate();
    bool ready = context != nullptr && certificate != nullptr &&
                 prepare_tls_context(context) == 0 &&
                 X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) == 1;
    X509_free(certificate);
    if (!ready) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

// Makes ssl check that the server's certificate names server_name: an IPv4 address as such, a
// host name as a DNS name (also sent to the server as the name asked for). Returns 0, or -1.
static int expect_name(SSL* ssl, const char* server_name) {
    struct in_addr address {};
    if (inet_pton(AF_INET, server_name, &address) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name) == 1 ? 0 : -1;
    return SSL_set1_host(ssl, server_name) == 1 && SSL_set_tlsext_host_name(ssl, server_name) == 1
               ? 0
               : -1;
}

// Reports why the handshake on ssl failed (handshake gave result, run_handshake's value) and
// returns -1.
static int refuse_handshake(SSL* ssl, int result, const char* server_name) {
    if (result == 0)
        return refuse(CUT_TEXT);
    switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK:
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return refuse(NAME_TEXT, server_name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return refuse(VALIDITY_TEXT);
    default:
        return refuse(NOT_COURSE_TEXT);
    }
    switch (ERR_GET_REASON(ERR_peek_last_error())) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
        return refuse(NOT_TLS_TEXT);
    default:
        return refuse(FAILED_TEXT);
    }
}

int secure_connection(int connection, const char* server_name) {
    SSL_CTX* context = start_tls_library() == 0 ? client_context() : nullptr;
    SSL* ssl = context ? SSL_new(context) : nullptr;
    // The connection holds its own reference to the context.
    SSL_CTX_free(context);
    if (ssl == nullptr || SSL_set_fd(ssl, connection) != 1 || expect_name(ssl, server_name) < 0) {
        SSL_free(ssl);
        return refuse(FAILED_TEXT);
    }
    int result = run_handshake(Peer{connection}, ssl, SSL_connect);
    if (result != 1) {
        refuse_handshake(ssl, result, server_name);
        SSL_free(ssl);
        return -1;
    }
    // The layer lives as long as the process, which has this one connection.
    if (attach_layer(connection, new TlsLayer(ssl)) < 0)
        return refuse(FAILED_TEXT);
    return 0;
}

void show_certificate() {
    X509* certificate = start_tls_library() == 0 ? course_certificate() : nullptr;
    fprintf(stderr, "Huella SHA-256 del certificado del servidor: %s\n",
            certificate_fingerprint(certificate).c_str());
    X509_free(certificate);
}
