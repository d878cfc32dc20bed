/*
 * Plays the server's side of one connection under the test's control. The constructor binds and
 * listens, and accept must succeed before sending or receiving has any effect. Incoming bytes are
 * appended to received_ and never removed; consumed_ marks how far receive has handed them out, so
 * a test can take the stream piece by piece and still inspect all of it.
 */
#include "support/scripted_server.h"

#include "protocol/framing.h"
#include "protocol/io.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

ScriptedServer::ScriptedServer(int port) {
    // Close-on-exec, so that clients started meanwhile by other threads hold no server socket.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("socket");
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // bind reads this size, and getsockname later uses it as both input and output.
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("bind/listen");
    // getsockname has overwritten address with the bound one, so a request for port 0 yields the
    // port the system chose.
    port_ = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer() {
    close_connection();
    if (listener_ >= 0)
        close(listener_);
}

bool ScriptedServer::accept(int timeout_ms) {
    struct pollfd waiting {
        listener_, POLLIN, 0
    };
    if (poll(&waiting, 1, timeout_ms) != 1)
        return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
}

void ScriptedServer::send(const std::string& bytes) {
    if (connection_ >= 0)
        send_full(connection_, bytes.data(), bytes.size());
}

void ScriptedServer::send_message(unsigned char opcode, int32_t length,
                                  const std::string& payload) {
    if (connection_ >= 0)
        ::send_message(connection_, make_header(opcode, length), payload.data(), payload.size());
}

bool ScriptedServer::receive_some(int timeout_ms) {
    if (connection_ < 0 || closed_by_client_)
        return false;
    struct pollfd waiting {
        connection_, POLLIN, 0
    };
    if (poll(&waiting, 1, timeout_ms) != 1)
        return false;
    char buffer[65536];
    ssize_t got = read_some(connection_, buffer, sizeof buffer);
    // Zero or a negative result ends the stream for good: the flag makes later calls return at
    // once without polling.
    if (got <= 0) {
        closed_by_client_ = true;
        return false;
    }
    received_.append(buffer, static_cast<size_t>(got));
    return true;
}

std::string ScriptedServer::receive(size_t n, int timeout_ms) {
    // One deadline covers the whole call, so a client that trickles bytes cannot restart the
    // timeout with each read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (received_.size() - consumed_ < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !receive_some(static_cast<int>(left)))
            break;
    }
    // Bytes beyond n stay for the next call. With "abcde" received and consumed_ at 2, receive(2)
    // returns "cd" without touching the socket and moves consumed_ to 4.
    std::string taken = received_.substr(consumed_, n);
    consumed_ += taken.size();
    return taken;
}

std::string ScriptedServer::receive_until_closed(int timeout_ms) {
    // No stream reaches this count, so receive stops only at the close or the timeout.
    return receive(std::string::npos / 2, timeout_ms);
}

bool ScriptedServer::client_closed(int timeout_ms) {
    std::string more = receive_until_closed(timeout_ms);
    // The flag is needed too: a client that is merely silent until the timeout also gives an empty
    // text.
    return more.empty() && closed_by_client_;
}

void ScriptedServer::close_connection() {
    if (connection_ >= 0)
        close(connection_);
    connection_ = -1;
}
