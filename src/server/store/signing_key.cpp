/*
 * Keeps the Ed25519 key pair as hexadecimal text files and signs and verifies texts with it.
 * load_signing_key reads or creates the secret, derives the public half from it and republishes
 * that half if its file does not match. The secret file is thus the one source of the pair.
 * Signatures and keys go through the same hexadecimal conversions.
 */
#include "server/store/signing_key.h"

#include "server/store/layout.h"
#include "server/store/passwords.h"

#include <cerrno>
#include <nettle/base16.h>
#include <sys/random.h>

// The length of a signature and of a key in hexadecimal digits.
constexpr size_t SIGNATURE_HEX_SIZE = BASE16_ENCODE_LENGTH(ED25519_SIGNATURE_SIZE);
constexpr size_t KEY_HEX_SIZE = BASE16_ENCODE_LENGTH(ED25519_KEY_SIZE);

// Returns size bytes as hexadecimal digits.
static std::string hex_of(const uint8_t* bytes, size_t size) {
    std::string text(BASE16_ENCODE_LENGTH(size), '\0');
    base16_encode_update(text.data(), size, bytes);
    return text;
}

// Reads the hexadecimal digits of text (exactly twice size of them) into bytes. Returns true
// when they are that.
static bool bytes_of(const std::string& text, uint8_t* bytes, size_t size) {
    if (text.size() != BASE16_ENCODE_LENGTH(size))
        return false;
    // Nettle's decoder also takes capitals and skips white space, so this check leaves each value
    // a single accepted spelling.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    base16_decode_ctx context;
    base16_decode_init(&context);
    // Goes in as the room in bytes and comes back as the count decoded.
    size_t length = size;
    return base16_decode_update(&context, &length, bytes, text.size(), text.data()) == 1 &&
           base16_decode_final(&context) == 1 && length == size;
}

std::string key_text(const PublicKey& key) {
    return hex_of(key.data(), key.size()) + "\n";
}

int read_key_text(const std::string& text, PublicKey* key) {
    if (text.size() != KEY_HEX_SIZE + 1 || text.back() != '\n')
        return -1;
    return bytes_of(text.substr(0, KEY_HEX_SIZE), key->data(), key->size()) ? 0 : -1;
}

int load_signing_key(Disk& disk, const std::string& root, SigningKey* key) {
    const std::string folder = root + "/" + PASSWORD_FOLDER;
    std::string text;
    if (disk.read_file(folder + "/" + SIGNING_KEY_FILE, KEY_HEX_SIZE + 1, &text) < 0) {
        // Only a missing file leads to a new key. Replacing one that merely failed to read would
        // leave earlier receipts failing against the new public key.
        if (errno != ENOENT)
            return -1;
        if (getrandom(key->secret.data(), key->secret.size(), 0) !=
            static_cast<ssize_t>(key->secret.size()))
            return -1;
        text = key_text(key->secret);
        if (replace_password_file(disk, root, SIGNING_KEY_FILE, text) < 0)
            return -1;
    }
    // Freshly made text passes through here too. A malformed file is an error, not a reason to
    // make another key.
    if (read_key_text(text, &key->secret) < 0) {
        errno = EINVAL;
        return -1;
    }
    ed25519_sha512_public_key(key->public_key.data(), key->secret.data());
    std::string published;
    // An unreadable, missing or different public file is simply rewritten, since it can be derived
    // again.
    if (disk.read_file(folder + "/" + PUBLIC_KEY_FILE, KEY_HEX_SIZE + 1, &published) == 0 &&
        published == key_text(key->public_key))
        return 0;
    return replace_password_file(disk, root, PUBLIC_KEY_FILE, key_text(key->public_key),
                                 Readers::GROUP);
}

std::string sign_text(const SigningKey& key, const std::string& text) {
    uint8_t signature[ED25519_SIGNATURE_SIZE];
    ed25519_sha512_sign(key.public_key.data(), key.secret.data(), text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), signature);
    return hex_of(signature, sizeof signature);
}

bool signature_holds(const PublicKey& key, const std::string& text, const std::string& signature) {
    uint8_t bytes[ED25519_SIGNATURE_SIZE];
    // The length is tested first, then bytes_of fills the buffer, so verification never sees
    // undecoded bytes.
    return signature.size() == SIGNATURE_HEX_SIZE && bytes_of(signature, bytes, sizeof bytes) &&
           ed25519_sha512_verify(key.data(), text.size(),
                                 reinterpret_cast<const uint8_t*>(text.data()), bytes) == 1;
}

SigningKey& keeper_signing_key() {
    // One object for the whole process: what load_signing_key writes through this reference is
    // what later callers sign with.
    static SigningKey key;
    return key;
}
