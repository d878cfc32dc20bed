// How a program of this system starts OpenSSL, before any other call into it.
#pragma once

// Starts OpenSSL without what a short-lived process has no use for: the system's configuration
// file is not read (every context sets what it allows, and nothing else may change it: the
// key exchanges and signatures above all), the texts of its errors are not loaded (no program
// shows them), and nothing is freed at exit. Called again, it does nothing. Returns 0, or -1.
int start_tls_library();

// Starts OpenSSL as start_tls_library does, and also without its table of the ciphers' old names,
// for a process that only makes a server's context from a certificate and an unencrypted key in
// binary form and serves one connection: nothing there looks a cipher up by such a name, and
// without them the table of names that making the context searches for every cipher it fetches
// is the providers' own, a fraction of it. The digests' table stays: taking a certificate reads
// the strength of its signature's digest from it. The first start of either kind is the one that
// counts. Returns 0, or -1.
int start_serving_tls_library();
