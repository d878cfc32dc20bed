#include "server/certificates.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr long SECONDS_PER_DAY = 24L * 3600;
// Bytes of the random serial number.
constexpr int SERIAL_BYTES = 16;
constexpr mode_t KEY_MODE = 0600;
constexpr mode_t CERTIFICATE_MODE = 0644;

EVP_PKEY* new_private_key() {
    return EVP_EC_gen("P-256");
}

// Returns the subjectAltName value for names ("IP:127.0.0.1,DNS:example.org"), or "" when a
// name is empty or holds a comma.
static std::string alternative_names(const std::vector<std::string>& names) {
    std::string value;
    for (const std::string& name : names) {
        if (name.empty() || name.find(',') != std::string::npos)
            return "";
        struct in_addr address {};
        value += value.empty() ? "" : ",";
        value += (inet_pton(AF_INET, name.c_str(), &address) == 1 ? "IP:" : "DNS:") + name;
    }
    return value;
}

// Adds the extension nid with value, made in context, to certificate. Returns true when added.
static bool add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Gives certificate a random positive serial number. Returns true when it has one.
static bool set_random_serial(X509* certificate) {
    unsigned char bytes[SERIAL_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    return set;
}

// Fills in what certificate says of key and its subject under terms. Returns true when done.
static bool fill_certificate(X509* certificate, EVP_PKEY* key, const CertificateTerms& terms) {
    std::string names = alternative_names(terms.names);
    X509_NAME* subject = X509_get_subject_name(certificate);
    const auto* common_name = reinterpret_cast<const unsigned char*>(terms.names[0].c_str());
    if (names.empty() || X509_set_version(certificate, 2) != 1 || !set_random_serial(certificate) ||
        X509_gmtime_adj(X509_getm_notBefore(certificate), terms.from_days * SECONDS_PER_DAY) ==
            nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate),
                        (terms.from_days + terms.days) * SECONDS_PER_DAY) == nullptr ||
        X509_set_pubkey(certificate, key) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) != 1)
        return false;
    X509* issuer = terms.issuer != nullptr ? terms.issuer : certificate;
    if (X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) != 1)
        return false;
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    return add_extension(certificate, &context, NID_basic_constraints,
                         terms.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
           add_extension(certificate, &context, NID_key_usage,
                         terms.authority ? "critical,keyCertSign,cRLSign"
                                         : "critical,digitalSignature") &&
           add_extension(certificate, &context, NID_subject_key_identifier, "hash") &&
           (terms.issuer == nullptr ||
            add_extension(certificate, &context, NID_authority_key_identifier, "keyid")) &&
           (terms.authority ||
            add_extension(certificate, &context, NID_ext_key_usage, "serverAuth")) &&
           add_extension(certificate, &context, NID_subject_alt_name, names.c_str());
}

X509* make_certificate(EVP_PKEY* key, const CertificateTerms& terms) {
    if (terms.names.empty())
        return nullptr;
    X509* certificate = X509_new();
    EVP_PKEY* signer = terms.issuer_key != nullptr ? terms.issuer_key : key;
    if (certificate == nullptr || !fill_certificate(certificate, key, terms) ||
        X509_sign(certificate, signer, EVP_sha256()) == 0) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

// Opens the new file path with mode for writing. Returns the stream, or nullptr with the reason
// in *why.
static FILE* create_new(const std::string& path, mode_t mode, std::string* why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        *why = "no se puede crear " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    return file;
}

// Closes file, which written says was written whole, as path, on the disk; a file not written
// whole is removed, so that a run again can make it. Returns 0, or -1 with the reason in *why.
static int finish_file(FILE* file, bool written, const std::string& path, std::string* why) {
    written = written && fflush(file) == 0 && fsync(fileno(file)) == 0;
    bool closed = fclose(file) == 0;
    if (written && closed)
        return 0;
    unlink(path.c_str());
    *why = "no se puede escribir " + path;
    return -1;
}

int write_private_key(const std::string& path, EVP_PKEY* key, std::string* why) {
    FILE* file = create_new(path, KEY_MODE, why);
    if (file == nullptr)
        return -1;
    // The mode is set again, whatever the process's umask left of it.
    bool written = fchmod(fileno(file), KEY_MODE) == 0 &&
                   PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return finish_file(file, written, path, why);
}

int write_certificate(const std::string& path, X509* certificate, std::string* why) {
    FILE* file = create_new(path, CERTIFICATE_MODE, why);
    if (file == nullptr)
        return -1;
    return finish_file(file, PEM_write_X509(file, certificate) == 1, path, why);
}
