// The key with which the keeper signs every receipt (Ed25519, through Nettle), made at the first
// start of a storage folder and kept in its password folder: its secret half as the password
// hashes are, for the server's user alone; its public half readable by the staff, to publish and
// for --verificar.
#pragma once

#include "server/store/disk.h"

#include <array>
#include <cstdint>
#include <nettle/eddsa.h>
#include <string>

// A key of Ed25519, secret or public: both are as long.
using PublicKey = std::array<uint8_t, ED25519_KEY_SIZE>;

// A signing key: its secret and its public half.
struct SigningKey {
    PublicKey secret{};
    PublicKey public_key{};
};

// Reads the storage folder root's signing key into key, making it when the folder has none, and
// writes its public half anew when it is missing or differs. Returns 0, or -1 with errno set.
int load_signing_key(Disk& disk, const std::string& root, SigningKey* key);

// Returns the signature of text under key, as 128 hexadecimal digits.
std::string sign_text(const SigningKey& key, const std::string& text);

// Returns true when signature (128 hexadecimal digits) is the signature of text under key.
bool signature_holds(const PublicKey& key, const std::string& text, const std::string& signature);

// Returns key as 64 hexadecimal digits and a newline, as the keys' files hold them.
std::string key_text(const PublicKey& key);

// Reads text (64 hexadecimal digits and a newline) into key. Returns 0, or -1 when it is not one.
int read_key_text(const std::string& text, PublicKey* key);

// Returns the keeper's signing key, loaded by the server's start before any session.
SigningKey& keeper_signing_key();
