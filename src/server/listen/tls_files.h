// The server's certificate and key files (-c, -K), read once at start.
#pragma once

#include "server/options.h"

#include <string>

// Reads the files that options name into its certificate_pem and key_pem and checks that they
// make a TLS context (the key the certificate's). Returns 0 (at once without -c), or -1 with the
// reason in Spanish in *why.
int load_tls_files(ServerOptions* options, std::string* why);
