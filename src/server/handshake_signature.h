// The keeper's signature of a session's TLS handshake, with the server's private key, which no
// session holds (see conversation/keeper_signed_key.h).
#pragma once

#include "server/channel.h"
#include "server/options.h"

#include <string>

// Signs bytes as kind asks with the private key of credentials into *signature: an ECDSA digest
// of at most HANDSHAKE_DIGEST_MAX bytes with an EC key; with an RSA key, the DigestInfo of a
// digest padded as PKCS #1 v1.5 signs, or a block of the modulus's size that holds an RSA-PSS
// encoding whose salt is as long as its digest (SHA-256, SHA-384 or SHA-512), as TLS signs.
// Returns 1, 0 when the request is not one of those for the key (nothing is signed), or -1 when
// the key or the library failed.
int sign_handshake(const TlsCredentials& credentials, HandshakeSigning kind,
                   const std::string& bytes, std::string* signature);
