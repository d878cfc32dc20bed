// What carries the dialogue's bytes to the server: plain TCP in a client built without the
// course's certificate, TLS to the server that it verifies in one built with it. Each client
// program links one of the two (plain_transport.cpp, tls_transport.cpp).
#pragma once

// Makes connection ready for the dialogue with the server named server_name (a host name, or an
// IPv4 address as dotted text): with the certificate, a TLS handshake that verifies the server
// against it alone and checks the name. Returns 0, or -1 after a report on standard error.
int secure_connection(int connection, const char* server_name);

// Prints what follows the banner of -v on standard error: the certificate's SHA-256 fingerprint
// in a client built with one, nothing in one built without.
void show_certificate();
