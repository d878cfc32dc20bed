// A scripted submission server for tests: listens on 127.0.0.1, accepts one client, sends what the
// test says and records everything that the client sent.
#pragma once

#include "protocol/message.h"

#include <cstdint>
#include <string>

class ScriptedServer {
  public:
    // Listens on 127.0.0.1, on a free port when port is 0. Throws when the port is taken.
    explicit ScriptedServer(int port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // Returns the port as command-line text.
    std::string port_text() const { return std::to_string(port_); }

    // Waits for the client to connect. Returns false when none came within the time.
    bool accept(int timeout_ms = 30000);

    // Sends bytes whole; a client that has gone is not an error here.
    void send(const std::string& bytes);
    // Sends a header, then payload.
    void send_message(unsigned char opcode, int32_t length, const std::string& payload = "");

    // Returns the next n bytes that the client sent, or fewer if it closed or the time ran out.
    std::string receive(size_t n, int timeout_ms = 30000);
    // Returns everything the client sends until it closes the connection (or the time runs out).
    std::string receive_until_closed(int timeout_ms = 30000);
    // Returns true when the client sent nothing more and has closed the connection.
    bool client_closed(int timeout_ms = 30000);

    // Closes the connection (the client sees the end of the stream).
    void close_connection();
    // Returns the accepted connection's descriptor, for the framing operations.
    int connection() const { return connection_; }
    // Returns every byte received from the client so far.
    const std::string& received() const { return received_; }

  private:
    // Reads what is available within the time into received_. Returns false at the end.
    bool receive_some(int timeout_ms);

    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
    bool closed_by_client_ = false;
    std::string received_;
    size_t consumed_ = 0;
};
