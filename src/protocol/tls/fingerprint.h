// The fingerprint by which staff and students compare a certificate with the course's.
#pragma once

#include <openssl/x509.h>
#include <string>

// Returns the SHA-256 digest of certificate as colon-separated pairs of capital hexadecimal
// digits ("0C:C0:..."), or "" when it cannot be computed.
std::string certificate_fingerprint(X509* certificate);
