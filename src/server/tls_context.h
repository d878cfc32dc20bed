// The server's TLS context, made from its certificate chain and key: read once from the PEM files
// (-c, -K) into their binary form. The keeper alone keeps the key; every session decodes the
// chain into a context of its own, whose key asks the keeper for its one signature.
#pragma once

#include "server/options.h"

#include <openssl/ssl.h>
#include <string>

// Converts the PEM certificate chain certificate_pem (the server's own first) and the unencrypted
// PEM private key key_pem into *credentials. Returns 0, or -1 with the reason in Spanish in *why
// (among them a key of a type that cannot sign for a session from the keeper: only EC and RSA
// can).
int read_pem_credentials(const std::string& certificate_pem, const std::string& key_pem,
                         TlsCredentials* credentials, std::string* why);

// Returns the private key of credentials, decoded as its type alone, or nullptr.
EVP_PKEY* decode_private_key(const TlsCredentials& credentials);

// Returns a server context that presents chain (certificates in binary form, the server's first)
// with key, the private key of its first certificate or one whose signing is done elsewhere
// (conversation/keeper_signed_key.h), allowing what every Ondrevia TLS connection allows; or
// nullptr, with the reason in Spanish in *why. The context takes its own reference to key.
SSL_CTX* server_tls_context(const std::string& chain, EVP_PKEY* key, std::string* why);

// Returns a server context that presents the chain of credentials with its key, as the call
// above makes it; or nullptr, with the reason in Spanish in *why.
SSL_CTX* server_tls_context(const TlsCredentials& credentials, std::string* why);

// Returns the server context of the PEM texts certificate_pem and key_pem, as the two calls above
// make it; or nullptr, with the reason in Spanish in *why.
SSL_CTX* server_tls_context(const std::string& certificate_pem, const std::string& key_pem,
                            std::string* why);
