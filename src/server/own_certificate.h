// --certificado: a key and a self-signed certificate for a course without an authority.
#pragma once

#include <string>
#include <vector>

// Makes in folder (created when missing) a new private key, clave.pem (0600), and a certificate
// for it that names names (host names and IPv4 addresses), certificado.pem, signed by the key
// itself; neither file may exist yet. Prints what it made and the certificate's SHA-256
// fingerprint on standard output. Returns 0, or -1 with the reason in Spanish in *why.
int make_own_certificate(const std::string& folder, const std::vector<const char*>& names,
                         std::string* why);
