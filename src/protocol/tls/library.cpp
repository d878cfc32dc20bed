#include "protocol/tls/library.h"

#include <openssl/ssl.h>

int start_tls_library() {
    constexpr uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                                 OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;
    return OPENSSL_init_ssl(options, nullptr) == 1 ? 0 : -1;
}
