// The server's certificate and key files (-c, -K), read once at start.
#pragma once

#include "server/options.h"

#include <string>

// Reads the PEM files that options name into its tls credentials, in their binary form, and checks
// that these make a TLS context (the key the certificate's); the key's text is wiped. Returns 0
// (at once without -c), or -1 with the reason in Spanish in *why.
int load_tls_files(ServerOptions* options, std::string* why);
