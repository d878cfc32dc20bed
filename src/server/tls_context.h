// The server's TLS context, made from its certificate chain and key: read once from the PEM files
// (-c, -K) into their binary form, which every session decodes into a context of its own.
#pragma once

#include "server/options.h"

#include <openssl/ssl.h>
#include <string>

// Converts the PEM certificate chain certificate_pem (the server's own first) and the unencrypted
// PEM private key key_pem into *credentials. Returns 0, or -1 with the reason in Spanish in *why.
int read_pem_credentials(const std::string& certificate_pem, const std::string& key_pem,
                         TlsCredentials* credentials, std::string* why);

// Returns a server context that presents the chain of credentials with its key, allowing what
// every Ondrevia TLS connection allows; or nullptr, with the reason in Spanish in *why.
SSL_CTX* server_tls_context(const TlsCredentials& credentials, std::string* why);

// Returns the server context of the PEM texts certificate_pem and key_pem, as the two calls above
// make it; or nullptr, with the reason in Spanish in *why.
SSL_CTX* server_tls_context(const std::string& certificate_pem, const std::string& key_pem,
                            std::string* why);
