// The session's TLS key: the public key of the server's certificate, whose one signature of the
// handshake the keeper makes over the session's channel (Request::SIGN_HANDSHAKE), so that the
// process that reads the network never holds the server's private key.
#pragma once

#include "protocol/io.h"

#include <openssl/evp.h>
#include <string>

// Returns a key with the public key of the first certificate of chain (certificates in binary
// form) whose signing asks the keeper on channel; or nullptr when that certificate cannot be read
// or its key is of a type that cannot sign so (EC and RSA can).
EVP_PKEY* keeper_signed_key(const std::string& chain, int channel);

// Bounds the wait for the keeper's signature by peer's deadline and cancelling descriptor: those
// of the handshake about to start, whose failure is not yet told.
void bound_keeper_signing(const Peer& peer);

// Returns why the keeper's signature did not come, in Spanish, or nullptr when it came or was
// never asked for.
const char* keeper_signing_failure();
