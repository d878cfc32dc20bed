/*
 * Makes the key and its certificate in memory before writing either, so a failure there leaves no
 * file behind. The key is written first, then the certificate, and the paths and fingerprint are
 * printed only once both are in place.
 */
#include "server/own_certificate.h"

#include "protocol/tls/fingerprint.h"
#include "server/certificates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// How long the certificate is valid: two academic years, from the day before (clocks differ).
constexpr long VALIDITY_DAYS = 730;
constexpr mode_t CERTIFICATE_FOLDER_MODE = 0700;

int make_own_certificate(const std::string& folder, const std::vector<const char*>& names,
                         std::string* why) {
    // A folder that already exists is accepted and keeps its permissions; the mode applies only to
    // one made here.
    if (mkdir(folder.c_str(), CERTIFICATE_FOLDER_MODE) != 0 && errno != EEXIST) {
        *why = "no se puede crear la carpeta " + folder + ": " + strerror(errno);
        return -1;
    }
    CertificateTerms terms{{names.begin(), names.end()}, -1, VALIDITY_DAYS, false};
    EVP_PKEY* key = new_private_key();
    X509* certificate = key ? make_certificate(key, terms) : nullptr;
    const std::string key_path = folder + "/clave.pem";
    const std::string certificate_path = folder + "/certificado.pem";
    int result = -1;
    // Null here also covers a key that could not be made.
    if (certificate == nullptr)
        *why = "no se puede hacer el certificado para esos nombres";
    else if (write_private_key(key_path, key, why) == 0) {
        // The key alone is of no use: it goes unless its certificate is written too.
        if (write_certificate(certificate_path, certificate, why) == 0)
            result = 0;
        else
            unlink(key_path.c_str());
    }
    if (result == 0) {
        printf("Clave: %s\nCertificado: %s\n", key_path.c_str(), certificate_path.c_str());
        printf("Huella SHA-256 del certificado: %s\n",
               certificate_fingerprint(certificate).c_str());
    }
    // Success and failure both reach this point; the two calls accept null, so neither needs a
    // check.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}
