// One simulated student: a small client that answers whatever the server asks, as the real
// client does, with passwords and a comment given in advance and files made up on the spot.
#pragma once

#include <cstdint>
#include <functional>
#include <openssl/ssl.h>
#include <string>

// What a student answers with.
struct StudentScript {
    std::string identifier;
    std::string password; // 1 to PASSWORD_MAX bytes
    std::string comment;
    int64_t file_size = 0; // the size of every file the server asks for
    // Called once, in the first upload, with every byte but the last sent (when not empty).
    std::function<void()> before_last_byte;
};

// How a dialogue went.
struct StudentResult {
    bool completed = false;     // the server sent OP_CLOSE
    double session_seconds = 0; // from connect to the end of the dialogue
    double upload_seconds = 0;  // from each file's announcement to the server's next command
    int64_t uploaded_bytes = 0;
    int files = 0;
    std::string failure; // why it ended without OP_CLOSE
};

// Returns a client TLS context that trusts the PEM certificates of authority_file alone and
// verifies the server with them, allowing what every Ondrevia TLS connection allows; or nullptr.
SSL_CTX* student_tls_context(const char* authority_file);

// Connects to port on 127.0.0.1 and answers every command until the server closes, with every
// read and write bounded by timeout_seconds; with encryption, over TLS from that context to a
// server whose certificate is for 127.0.0.1, handshake first, as the course's client does.
// Returns how the dialogue went.
StudentResult run_student(int port, const StudentScript& script, int timeout_seconds,
                          SSL_CTX* encryption);

// Opens a connection to port on 127.0.0.1 that will never send a byte. Returns it, or -1.
int open_silent_connection(int port);
