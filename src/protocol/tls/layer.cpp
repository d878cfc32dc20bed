#include "protocol/tls/layer.h"

#include "protocol/tls/sending_bio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>

// The TLS 1.2 suites allowed: ephemeral key exchange, authenticated encryption.
constexpr const char* TLS12_SUITES = "ECDHE+AESGCM:ECDHE+CHACHA20";
// The TLS 1.3 suites, fastest first where the processor has AES instructions; a client without
// them may ask for ChaCha20 first.
constexpr const char* TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// The bytes of records that a connection reads at once, and holds before it writes them.
constexpr size_t TLS_READ_AHEAD = 128 * 1024;
constexpr long TLS_WRITE_BUFFER = 128 * 1024;

// Returns the outcome of an SSL call that gave result on ssl as a plain transfer's would be:
// result itself when it is a count, 0 at the end of the stream (the peer's close or a cut), or
// -1 with errno EAGAIN and *event the readiness to wait for, the system's errno, or EPROTO.
static ssize_t transfer_outcome(SSL* ssl, int result, short* event) {
    if (result > 0)
        return result;
    int error = errno;
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        *event = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *event = POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        errno = error != 0 ? error : ECONNRESET;
        return -1;
    default:
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return 0;
        errno = EPROTO;
        return -1;
    }
}

// Returns a writer that holds the records for socket until a flush or until its buffer is full,
// or nullptr.
static BIO* buffered_writer(BIO* socket) {
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr || BIO_set_write_buffer_size(buffer, TLS_WRITE_BUFFER) != 1 ||
        BIO_up_ref(socket) != 1) {
        BIO_free(buffer);
        return nullptr;
    }
    return BIO_push(buffer, socket);
}

// Returns true when fd is in blocking mode, whose waits are never bounded.
static bool is_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Returns true when the process may run on more than one processor: a sending thread held to
// the caller's one processor would only take turns with it.
static bool has_other_processor() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

TlsLayer::TlsLayer(SSL* ssl) : ssl_(ssl) {
    // The socket stays the connection's reader, and its writer when the kernel encrypts the
    // records, which then go to it one by one as the kernel wants them.
    BIO* socket = SSL_get_rbio(ssl);
    if (socket == nullptr || BIO_get_ktls_send(SSL_get_wbio(ssl)))
        return;
    // A blocking socket has no deadline to keep, so its records may leave from a thread, where
    // another processor can run it.
    int fd = SSL_get_wfd(ssl);
    BIO* writer =
        is_blocking(fd) && has_other_processor() ? new_sending_bio(fd) : buffered_writer(socket);
    if (writer != nullptr)
        SSL_set0_wbio(ssl, writer);
}

// Clears what an earlier call left in OpenSSL's error queue and in errno, so that what the next
// SSL call leaves there is its own.
static void clear_errors() {
    ERR_clear_error();
    errno = 0;
}

ssize_t TlsLayer::receive(void* buffer, size_t size, short* event) {
    clear_errors();
    int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return transfer_outcome(ssl_, SSL_read(ssl_, buffer, wanted), event);
}

ssize_t TlsLayer::send(const void* buffer, size_t size, short* event) {
    clear_errors();
    int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return transfer_outcome(ssl_, SSL_write(ssl_, buffer, wanted), event);
}

int TlsLayer::flush(short* event) {
    BIO* writer = SSL_get_wbio(ssl_);
    clear_errors();
    if (BIO_flush(writer) == 1)
        return 0;
    if (BIO_should_retry(writer)) {
        *event = POLLOUT;
        errno = EAGAIN;
    } else if (errno == 0) {
        errno = EPIPE;
    }
    return -1;
}

int prepare_tls_context(SSL_CTX* context) {
    SSL_CTX_set_options(context,
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, TLS_READ_AHEAD);
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                   SSL_CTX_set_cipher_list(context, TLS12_SUITES) == 1 &&
                   SSL_CTX_set_ciphersuites(context, TLS13_SUITES) == 1
               ? 0
               : -1;
}

int run_handshake(const Peer& peer, SSL* ssl, int (*step)(SSL*)) {
    for (;;) {
        clear_errors();
        short event = POLLIN;
        ssize_t outcome = transfer_outcome(ssl, step(ssl), &event);
        if (outcome > 0)
            return 1;
        if (outcome == 0 || errno == ECONNRESET || errno == EPIPE)
            return 0;
        if (errno != EAGAIN)
            return -1;
        if (wait_for(peer, event) < 0)
            return -1;
    }
}
