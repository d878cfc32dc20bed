// One simulated student: a small client that answers whatever the server asks, as the real
// client does, with passwords and a comment given in advance and files made up on the spot; or
// that only signs in, as a guess or an enrolment does.
#pragma once

#include <cstdint>
#include <functional>
#include <openssl/ssl.h>
#include <string>

// What a student answers with.
struct StudentScript {
    std::string identifier;
    std::string password; // 1 to PASSWORD_MAX bytes
    // When not empty, what a password is answered with in place of password: an enrolment code,
    // after which the new password set is password.
    std::string code;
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

// How a sign-in went.
struct SignIn {
    bool answered = false;     // the server answered the password (in any way, its end too)
    bool accepted = false;     // it asked for a file next
    double after_password = 0; // seconds from the last password sent to that answer
};

// Connects to port on 127.0.0.1 from the loopback address source and signs in as run_student
// does, with every read and write bounded by timeout_seconds, up to the server's first command
// after the last password: that password is the script's, or its code and then the new one.
// Without a code it never sets a password: asked to, it leaves unanswered. Returns how it went.
SignIn sign_in_student(int port, const char* source, const StudentScript& script,
                       int timeout_seconds);

// Opens a connection to port on 127.0.0.1 that will never send a byte. Returns it, or -1.
int open_silent_connection(int port);
