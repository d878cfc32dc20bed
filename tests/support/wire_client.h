// A client made of the framing operations, for tests of the server: it answers as the test
// says, byte by byte when it must.
#pragma once

#include "protocol/message.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Returns a TCP connection to 127.0.0.1 at port, from the loopback address source (such as
// "127.0.0.2") when one is given, or -1 when it cannot be made.
int connect_loopback(int port, const char* source = nullptr);

class WireClient {
  public:
    // Connects to 127.0.0.1 at port, from source when it is given; every read gives up after
    // 60 s.
    explicit WireClient(int port, const char* source = nullptr);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Returns true when the connection was made.
    bool connected() const { return connection_ >= 0; }

    // Returns the opcode of the next command that is not text, or 0 when the connection ended.
    // Texts before it are added to text; the name that OP_SEND_FILE carries goes to requested.
    unsigned char next_command();

    // Answers with opcode and payload, as the client does.
    void answer(unsigned char opcode, const std::string& payload);
    // Answers OP_READ_LINE as the client does when its input has ended.
    void announce_end_of_input();
    // Announces an upload of size bytes.
    void announce(int32_t size);
    // Sends one OP_DATA block.
    void block(const std::string& bytes);
    // Uploads content whole, in blocks of at most piece bytes: in the client's batches when they
    // are of DATA_BLOCK_SIZE.
    void upload(const std::string& content, size_t piece = DATA_BLOCK_SIZE);
    // Sends bytes as they are. Returns false when the connection does not take them.
    bool send_raw(const std::string& bytes);
    // Answers the identifier and the password commands, whichever the server asks.
    // Returns the opcode with which the server asked for the password.
    unsigned char sign_in(const std::string& identifier, const std::string& password);
    // Answers the comment's question with comment and follows the receipt to the close. Returns
    // the receipt as a client would save it, or an empty text when the server did not ask for
    // the comment or did not close the session as complete.
    std::string finish_hand_in(const std::string& comment);
    // Waits at most timeout_ms for something to read (or the end). Returns true when there is.
    bool readable(int timeout_ms);
    // Closes the connection.
    void hang_up();

    std::string text;
    std::string requested;

  private:
    int connection_ = -1;
};

// Hands in contents, one for each file that the server on port asks for in turn, as identifier
// with password, and comment; what the server showed before the first file goes to welcome when
// given. Returns the receipt as a client would save it, or an empty text when the server did not
// ask for each file and the comment or did not close the session as complete.
std::string wire_hand_in(int port, const std::string& identifier, const std::string& password,
                         const std::vector<std::string>& contents, const std::string& comment,
                         std::string* welcome = nullptr);

// Hands content in as the one file that the server on port asks for, as identifier with the
// password "clave1" and no comment, up to the close. Returns everything the server showed, or an
// empty text when the session did not end as a recorded hand-in.
std::string hand_in_one_file(int port, const std::string& identifier, const std::string& content);

// Returns size bytes that cover every byte value, NUL and 0xFF included.
std::string sample_bytes(size_t size, unsigned seed);

// Registers the new identifier from two clients at once, one on first_port and one on
// second_port (the same server's, or two servers' that share their accounts), with passwords[0]
// and passwords[1]: exactly one registers, and the other's student is told so and signs in with
// the winner's password. Returns the winner's index, or -1 after the failures are reported.
int register_at_once(int first_port, int second_port, const std::string& identifier,
                     const std::string passwords[2]);
