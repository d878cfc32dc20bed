// A connection's bytes through TLS: the layer that the I/O loops call for an encrypted one.
#pragma once

#include "protocol/io.h"

#include <openssl/ssl.h>

// The layer of one TLS connection. It owns its SSL object, whose handshake on its socket is
// done. The records it sends wait in a buffer of its own until flush or until the buffer is
// full, so that a large send leaves in a few system calls rather than one a record; on a
// blocking socket they leave from a thread of the layer's own (protocol/tls/sending_bio.h), and
// where the kernel took the sending side's encryption at the handshake, they go to the socket as
// they are.
class TlsLayer : public ConnectionLayer {
  public:
    explicit TlsLayer(SSL* ssl);
    ~TlsLayer() override { SSL_free(ssl_); }
    TlsLayer(const TlsLayer&) = delete;
    TlsLayer& operator=(const TlsLayer&) = delete;

    ssize_t receive(void* buffer, size_t size, short* event) override;
    ssize_t send(const void* buffer, size_t size, short* event) override;
    int flush(short* event) override;

  private:
    SSL* ssl_;
};

// Sets what every Ondrevia TLS context allows: TLS 1.3, or 1.2 with forward-secret AEAD suites
// alone, without renegotiation; makes it read ahead, several records in one system call; and lets
// the kernel encrypt and decrypt the records where the kernel and the library offer it.
// Returns 0, or -1.
int prepare_tls_context(SSL_CTX* context);

// Runs step (SSL_connect or SSL_accept) on ssl until the handshake ends, waiting within peer's
// deadline while its descriptor is not ready. Returns 1 when it succeeded, 0 when the connection
// ended or was cut during it, or -1 when it failed otherwise (errno ETIMEDOUT or ECANCELED for an
// ended wait, EPROTO for a refusal whose cause OpenSSL's error queue and verify result hold).
int run_handshake(const Peer& peer, SSL* ssl, int (*step)(SSL*));
