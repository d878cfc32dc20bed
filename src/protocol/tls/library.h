// How a program of this system starts OpenSSL, before any other call into it.
#pragma once

// Starts OpenSSL without what a short-lived process has no use for: the system's configuration
// file is not read (every context sets what it allows, and nothing else may change it: the
// key exchanges and signatures above all), the texts of its errors are not loaded (no program
// shows them), and nothing is freed at exit. Called again, it does nothing. Returns 0, or -1.
int start_tls_library();
