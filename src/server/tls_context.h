// The server's TLS context, made from the texts of its certificate and key files (-c, -K).
#pragma once

#include <openssl/ssl.h>
#include <string>

// Returns a server context that presents the PEM certificate chain certificate_pem (the
// server's own first) with the PEM private key key_pem, allowing what every Ondrevia TLS
// connection allows; or nullptr, with the reason in Spanish in *why.
SSL_CTX* server_tls_context(const std::string& certificate_pem, const std::string& key_pem,
                            std::string* why);
