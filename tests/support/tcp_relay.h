// A socket-level capture of one connection: listens on 127.0.0.1, relays the one client that
// connects to a server's port and back, and keeps a copy of every byte in both directions.
#pragma once

#include <memory>
#include <string>

class TcpRelay {
  public:
    // Listens on a free port of 127.0.0.1 for a client to relay to target_port there.
    explicit TcpRelay(int target_port);
    // Waits for the relaying to end (both sides closed), then closes everything.
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // Returns the port the client is to connect to, as command-line text.
    std::string port_text() const;
    // Waits until both sides have closed (at most timeout_ms), then returns every byte that
    // crossed, the client's and the server's, in the order each side sent them.
    std::string capture(int timeout_ms = 30000);

    struct State;

  private:
    std::shared_ptr<State> state_;
};
