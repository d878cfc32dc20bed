// The check of a signature that the keeper made for a session's handshake, for the tests and the
// fuzzer that ask for them.
#pragma once

#include "server/channel.h"

#include <openssl/evp.h>
#include <string>

// Tells whether signature is key's over bytes as kind asked: an ECDSA signature of the digest,
// or an RSA private operation (PKCS #1 v1.5 padding or none) whose public one gives bytes back.
bool handshake_signature_verifies(EVP_PKEY* key, HandshakeSigning kind, const std::string& bytes,
                                  const std::string& signature);
