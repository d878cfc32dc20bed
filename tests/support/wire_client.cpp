/*
 * Plays the client's side of a session with the server over a TCP connection, one command at a
 * time. next_command reads up to the next command that needs a reaction and gathers the texts
 * before it, and the sending methods reply. sign_in and finish_hand_in chain these into the start
 * and the end of a session, and the free functions run larger exchanges with them. The texts pile
 * up in one member across calls, and only finish_hand_in clears it, so what it holds depends on
 * the calls made before.
 */
#include "support/wire_client.h"

#include "protocol/framing.h"
#include "protocol/io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int READ_LIMIT_SECONDS = 60;

int connect_loopback(int port, const char* source) {
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    // Without a source no bind is needed. With one, the port stays zero, so the system chooses it.
    bool bound = source == nullptr ||
                 (inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                  bind(connection, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    if (connection >= 0 && (!bound || connect(connection, reinterpret_cast<sockaddr*>(&address),
                                              sizeof address) != 0)) {
        close(connection);
        return -1;
    }
    return connection;
}

WireClient::WireClient(int port, const char* source) : connection_(connect_loopback(port, source)) {
    if (connection_ < 0) {
        // ADD_FAILURE records the failure without throwing, so the object still exists, with
        // connection_ negative.
        ADD_FAILURE() << "cannot connect to the server";
        return;
    }
    struct timeval limit {
        READ_LIMIT_SECONDS, 0
    };
    // The limit makes a blocked read fail, so a silent server cannot hold the test forever.
    setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

WireClient::~WireClient() {
    hang_up();
}

unsigned char WireClient::next_command() {
    for (;;) {
        MessageHeader header{};
        if (receive_header(connection_, &header) < 0)
            return 0;
        unsigned char opcode = header_opcode(header);
        // Only these two opcodes have a payload read here; any other is returned on its header
        // alone.
        if (opcode != OP_DATA && opcode != OP_SEND_FILE)
            return opcode;
        std::string payload(static_cast<size_t>(header_length(header)), '\0');
        if (read_full(connection_, payload.data(), payload.size()) < 0)
            return 0;
        if (opcode == OP_SEND_FILE) {
            requested = payload;
            return opcode;
        }
        text += payload;
    }
}

void WireClient::answer(unsigned char opcode, const std::string& payload) {
    send_payload(connection_, opcode, payload);
}

void WireClient::announce_end_of_input() {
    send_end_of_input(connection_);
}

void WireClient::announce(int32_t size) {
    announce_upload(connection_, size);
}

void WireClient::block(const std::string& bytes) {
    send_payload(connection_, OP_DATA, bytes);
}

namespace {
// The content of an upload held in memory, handed on where it lies.
class MemorySource final : public UploadSource {
  public:
    explicit MemorySource(const std::string& content) : content_(content) {}

    // Returns the next size bytes of the content.
    const unsigned char* next(unsigned char*, size_t size) override {
        // The buffer offered by the caller is ignored and a pointer into the content is returned.
        // Nothing checks the bounds, so the sizes asked for must not add up to more than the
        // content.
        const auto* bytes = reinterpret_cast<const unsigned char*>(content_.data()) + offset_;
        offset_ += size;
        return bytes;
    }

  private:
    // A reference, not a copy: the content must outlive the source.
    const std::string& content_;
    size_t offset_ = 0;
};
} // namespace

void WireClient::upload(const std::string& content, size_t piece) {
    if (piece == DATA_BLOCK_SIZE) {
        // Only the gather list is used: the content is sent from where it lies.
        std::unique_ptr<SendBatch> batch(new SendBatch);
        MemorySource source(content);
        send_upload(connection_, static_cast<int32_t>(content.size()), &source, batch.get());
        return;
    }
    announce(static_cast<int32_t>(content.size()));
    // The last block may be shorter: 10 bytes with a piece of 4 go as 4, 4 and 2. Empty content
    // sends the announcement alone. piece must not be zero, or offset would never advance.
    for (size_t offset = 0; offset < content.size(); offset += piece)
        block(content.substr(offset, piece));
}

bool WireClient::send_raw(const std::string& bytes) {
    return send_full(connection_, bytes.data(), bytes.size()) >= 0;
}

unsigned char WireClient::sign_in(const std::string& identifier, const std::string& password) {
    EXPECT_EQ(next_command(), OP_IDENTIFIER);
    answer(OP_IDENTIFIER, identifier);
    unsigned char asked = next_command();
    // Replying with the opcode that was asked serves both a new identifier, which must set a
    // password, and a known one, which must give it.
    answer(asked, password);
    return asked;
}

std::string WireClient::finish_hand_in(const std::string& comment) {
    if (next_command() != OP_READ_LINE)
        return "";
    answer(OP_READ_LINE, comment);
    if (next_command() != OP_REDIRECT_OUTPUT)
        return "";
    // Dropping the earlier texts here leaves in text just what the server sends between the
    // redirection and its end, which is the receipt.
    text.clear();
    if (next_command() != OP_RESTORE_OUTPUT)
        return "";
    // Copied before the next read, which may add further texts before the close.
    std::string receipt = text;
    return next_command() == OP_CLOSE ? receipt : "";
}

bool WireClient::readable(int timeout_ms) {
    struct pollfd entry {
        connection_, POLLIN, 0
    };
    return poll(&entry, 1, timeout_ms) > 0;
}

void WireClient::hang_up() {
    if (connection_ >= 0)
        close(connection_);
    // The reset makes a second call harmless: the destructor does not close a descriptor number
    // that may by then belong to something else.
    connection_ = -1;
}

std::string sample_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
    return bytes;
}

std::string wire_hand_in(int port, const std::string& identifier, const std::string& password,
                         const std::vector<std::string>& contents, const std::string& comment,
                         std::string* welcome) {
    WireClient client(port);
    client.sign_in(identifier, password);
    for (const std::string& content : contents) {
        if (client.next_command() != OP_SEND_FILE)
            return "";
        // Comparing addresses picks out the first element even when a later one has equal content.
        if (welcome != nullptr && &content == &contents.front())
            *welcome = client.text;
        client.upload(content);
    }
    return client.finish_hand_in(comment);
}

std::string hand_in_one_file(int port, const std::string& identifier, const std::string& content) {
    WireClient client(port);
    client.sign_in(identifier, "clave1");
    if (client.next_command() != OP_SEND_FILE)
        return "";
    client.upload(content);
    if (client.next_command() != OP_READ_LINE)
        return "";
    client.answer(OP_READ_LINE, "");
    // The conditions run from left to right and stop at the first mismatch, so the three commands
    // are read in exactly this order.
    if (client.next_command() != OP_REDIRECT_OUTPUT || client.next_command() != OP_RESTORE_OUTPUT ||
        client.next_command() != OP_CLOSE)
        return "";
    // text was not cleared on the way, so it covers the session from the sign-in to the close.
    return client.text;
}

int register_at_once(int first_port, int second_port, const std::string& identifier,
                     const std::string passwords[2]) {
    WireClient first(first_port), second(second_port);
    WireClient* clients[2] = {&first, &second};
    for (WireClient* client : clients) {
        if (client->next_command() != OP_IDENTIFIER)
            return -1;
        client->answer(OP_IDENTIFIER, identifier);
    }
    // A separate loop, so that both clients have been asked for a new password before either
    // answers. Answering inside it could register the identifier before the second client was
    // asked.
    for (WireClient* client : clients)
        if (client->next_command() != OP_SET_PASSWORD) {
            ADD_FAILURE() << "both see a new identifier: " << client->text;
            return -1;
        }
    // Both answers leave together; the server registers them in two processes at once.
    first.answer(OP_SET_PASSWORD, passwords[0]);
    second.answer(OP_SET_PASSWORD, passwords[1]);
    unsigned char next[2] = {first.next_command(), second.next_command()};
    // Both sides are truth values, so they are equal when both clients registered or neither did,
    // and each case is a failure.
    if ((next[0] == OP_SEND_FILE) == (next[1] == OP_SEND_FILE)) {
        ADD_FAILURE() << "exactly one registers: " << first.text << " / " << second.text;
        return -1;
    }
    int winner = next[0] == OP_SEND_FILE ? 0 : 1;
    WireClient& loser = *clients[1 - winner];
    EXPECT_NE(clients[winner]->text.find("Password establecido"), std::string::npos);
    EXPECT_EQ(next[1 - winner], OP_PASSWORD);
    EXPECT_NE(loser.text.find("Otra sesion acaba de establecer el password de " + identifier +
                              "; vale ese password"),
              std::string::npos)
        << loser.text;
    // The loser's own password was not kept, so it signs in with the winner's: if next[1] is
    // OP_SEND_FILE, winner is 1 and the first client sends passwords[1].
    loser.answer(OP_PASSWORD, passwords[winner]);
    EXPECT_EQ(loser.next_command(), OP_SEND_FILE) << loser.text;
    EXPECT_NE(loser.text.find("Password correcto."), std::string::npos) << loser.text;
    return winner;
}
