// Keys and certificates made with the library: the server's own for --certificado, and the
// authorities and servers of the tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

// What a certificate says and who signs it.
struct CertificateTerms {
    std::vector<std::string> names; // IPv4 addresses as such, host names as DNS names
    long from_days = 0;             // valid from now plus this many days (negative: before)
    long days = 0;                  // for this many days from then
    bool authority = false;         // it may sign others
    X509* issuer = nullptr;         // nullptr: self-signed with the key itself
    EVP_PKEY* issuer_key = nullptr;
};

// Returns a new private key (ECDSA on P-256), or nullptr.
EVP_PKEY* new_private_key();

// Returns the certificate of key with terms, the first name also its common name; or nullptr
// when a name is empty or the library fails.
X509* make_certificate(EVP_PKEY* key, const CertificateTerms& terms);

// Writes key in PEM to the new file path, readable by its owner alone (0600). Returns 0, or -1
// with the reason in Spanish in *why.
int write_private_key(const std::string& path, EVP_PKEY* key, std::string* why);

// Writes certificate in PEM to the new file path (0644). Returns 0, or -1 with the reason in
// Spanish in *why.
int write_certificate(const std::string& path, X509* certificate, std::string* why);
