/*
 * Both starts pass OpenSSL one shared set of options, to which the serving one adds a flag.
 */
#include "protocol/tls/library.h"

#include <openssl/ssl.h>

// What every program leaves out of OpenSSL's start.
constexpr uint64_t START_OPTIONS = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                                   OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;

int start_tls_library() {
    // OpenSSL reports success as 1; any other result becomes -1.
    return OPENSSL_init_ssl(START_OPTIONS, nullptr) == 1 ? 0 : -1;
}

int start_serving_tls_library() {
    return OPENSSL_init_ssl(START_OPTIONS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS, nullptr) == 1 ? 0 : -1;
}
