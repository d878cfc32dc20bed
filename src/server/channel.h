// The channel between a session's process and the keeper, the listening process that alone
// reaches the storage: a socket pair of type SOCK_SEQPACKET, on which the session sends one
// request at a time and the keeper answers it with one message, which may carry one descriptor
// (a file for the session to write). A message is a kind byte and then its fields: whole numbers
// as 8 bytes, most significant first; texts as such a number of bytes and then the bytes.
//
// The keeper takes nothing on trust from the session but what concerns its own identifier and
// its own staged version: a request out of turn, or about anything else, ends the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest message either side sends or takes: room for the check's output and its fields.
constexpr size_t CHANNEL_MESSAGE_MAX = 72 * 1024;

// What a session asks of the keeper, in the order of a submission (RUN_CHECK, when there is a
// check, between the last CREATE_FILE and the COMMIT); SIGN_HANDSHAKE, under TLS, before them.
enum class Request : unsigned char {
    IDENTIFY = 1,      // identifier: tells whether it may hand in and whether it has a password
    CHECK_PASSWORD,    // hash: the password (or enrolment code) hashed with the identifier's
                       // setting; does it match
    REGISTER_PASSWORD, // hash: the new password's salted hash, kept unless one came first; after
                       // an enrolment code matched, in place of the code
    OPEN_STAGING,      // opens the staging folder; answers the bytes the versions kept hold and
                       // what the identifier has on file, as the student is told it
    CREATE_FILE,       // index, size: creates the course's file of that position for the size
                       // the client announced, answers its descriptor
    COMMIT,            // comment, then each file's size and SHA-256 in the course's order
    DISCARD,           // removes the staging folder and what it holds
    RUN_CHECK,         // milliseconds the session has left: runs the course's check over the
                       // staged files once they have all been created, before the COMMIT;
                       // answered by QUEUED notices while it waits for a turn, then CHECKED
    SIGN_HANDSHAKE,    // kind (a HandshakeSigning), bytes: the one signature of the session's
                       // TLS handshake, made with the server's private key, which only the
                       // keeper holds; answered DONE with the signature
};

// What a SIGN_HANDSHAKE asks of the server's private key, by the key's type.
enum class HandshakeSigning : int64_t {
    // EC: an ECDSA signature (DER) of the digest, at most HANDSHAKE_DIGEST_MAX bytes long.
    ECDSA_DIGEST = 1,
    // RSA: the private operation on a DigestInfo, padded as PKCS #1 v1.5 signs.
    RSA_PKCS1 = 2,
    // RSA: the private operation on a block of the modulus's size that the session's library has
    // padded already (RSA-PSS).
    RSA_BLOCK = 3,
};

// The longest digest a handshake signs (SHA-512's), and the longest RSA block or signature
// either side takes (an RSA key of 16384 bits).
constexpr size_t HANDSHAKE_DIGEST_MAX = 64;
constexpr size_t HANDSHAKE_SIGNATURE_MAX = 2048;

// How the keeper answers.
enum class Reply : unsigned char {
    DONE = 1,      // the request was carried out (with its fields, if it has any)
    NOT_LISTED,    // IDENTIFY: the identifier is not on the course's roster
    KNOWN,         // IDENTIFY: it has a password; the setting to hash with follows, then the
                   // student's dates (see NEW). When the options require codes, the answer to
                   // every identifier of valid form: the setting is then that of its code, or one
                   // for none that nothing matches
    NEW,           // IDENTIFY: it has no password yet; the identifier as stored (the roster's
                   // spelling), its due date and cutoff, and whether they are an extension follow
    WRONG,         // CHECK_PASSWORD: the password does not match
    TAKEN,         // REGISTER_PASSWORD: another session registered one first; its setting follows
    OVER_QUOTA,    // OPEN_STAGING, CREATE_FILE, COMMIT: no room left in the identifier's space
    UNCERTAIN,     // COMMIT: the version is visible but not known to last; its number and errno
    FAILED,        // the store could not do it; errno follows
    REFUSED,       // the request was out of turn or malformed: the channel ends
    NO_SPACE,      // IDENTIFY (a new one), REGISTER_PASSWORD, OPEN_STAGING, CREATE_FILE, COMMIT:
                   // the storage's file system is down to the free space it keeps
    TOO_MANY_NEW,  // IDENTIFY: the client's address made too many new identifiers in the hour
    CLOSED,        // IDENTIFY: the identifier's cutoff has passed; the cutoff follows
    QUEUED,        // RUN_CHECK, before its answer: the check's place in the queue and the
                   // milliseconds it is expected to wait
    CHECKED,       // RUN_CHECK: how the check ended, the limit it went past, its milliseconds
                   // and its output
    CODE_ACCEPTED, // CHECK_PASSWORD: it was the identifier's enrolment code: a new password is
                   // to be registered; 1 follows when the code replaced a password, else 0
};

// One message, built field by field or read back field by field.
class ChannelMessage {
  public:
    ChannelMessage() = default;
    // Starts a message of the kind byte kind.
    explicit ChannelMessage(unsigned char kind) { bytes_.push_back(static_cast<char>(kind)); }

    // Appends a whole number, or a text.
    ChannelMessage& put(int64_t number);
    ChannelMessage& put(const std::string& text);

    // Returns the kind byte (0 for an empty message).
    unsigned char kind() const {
        return bytes_.empty() ? 0 : static_cast<unsigned char>(bytes_[0]);
    }
    // Reads the next field into number, or into text (refused when longer than max). Returns
    // false when the message holds no such field there.
    bool take(int64_t* number);
    bool take(std::string* text, size_t max);
    // Returns true when every field has been read.
    bool finished() const { return read_ == bytes_.size(); }

    // The bytes on the channel.
    const std::string& bytes() const { return bytes_; }
    std::string& bytes() { return bytes_; }

  private:
    std::string bytes_;
    size_t read_ = 1; // past the kind byte
};

// Sends message on channel, with descriptor attached when it is not -1. Returns 0, or -1 with
// errno set.
int send_message(int channel, const ChannelMessage& message, int descriptor = -1);

// Receives one message from channel into message, waiting for it; a descriptor attached to it
// goes to descriptor when that is given (else, -1 there), and is closed otherwise. Returns 1, 0
// when the other side has closed the channel, or -1 with errno set (EMSGSIZE for a message or
// its attachment cut short, which is closed).
int receive_message(int channel, ChannelMessage* message, int* descriptor = nullptr);

struct ServerOptions;

// The kind byte of the settings message, the first on every channel: the keeper's side sends
// it before any request, with what a session needs of the server's options.
constexpr unsigned char SETTINGS_MESSAGE = 0x53;

// Returns the settings message for options: the session's limits, the largest file, the quota,
// the versions kept, the course's dates, the latest cutoff of anyone's, the assignment's title,
// whether there is a check and whether it refuses, whether codes are required, the course's
// files, and the binary form of the certificate chain (empty without TLS). The private key stays
// with the keeper, which signs each handshake (Request::SIGN_HANDSHAKE).
ChannelMessage settings_message(const ServerOptions& options);

// Reads a settings message into options, whose files then point into names; whether codes are
// required is read into its codes_asked (a session knows no roster). Returns 0, or -1 when
// message is not one.
int read_settings(ChannelMessage* message, ServerOptions* options, std::vector<std::string>* names);
