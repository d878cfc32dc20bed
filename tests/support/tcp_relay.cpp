/*
 * Relays one TCP connection through a worker thread and records what passes. The constructor opens
 * the listener and starts the worker, which accepts a client, connects to the target, copies in
 * both directions until each has ended and then marks the end. capture waits for that mark, and
 * the destructor joins the worker, so it blocks until the connection is over or no client has come
 * within the accept limit.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// How long the relay waits for its client to connect.
constexpr int ACCEPT_WAIT_MS = 30000;

struct TcpRelay::State {
    int listener = -1;
    int port = 0;
    int target_port = 0;
    // Guards ended and both byte copies; the other fields are set before the worker starts.
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
    std::string client_bytes, server_bytes;
    std::thread worker;
};

namespace {

// Returns a socket listening on a free port of 127.0.0.1, and that port in *port.
int listen_locally(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still zero, so the system picks a free one, and getsockname reads
    // back which.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the relay cannot listen");
    *port = ntohs(address.sin_port);
    return listener;
}

// Returns a socket connected to port on 127.0.0.1, or -1.
int connect_locally(int port) {
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection >= 0 &&
        connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return connection;
    if (connection >= 0)
        close(connection);
    return -1;
}

// Copies what each side sends to the other, keeping a copy, until both have closed.
void relay(TcpRelay::State* state, int client, int server) {
    struct pollfd sides[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    std::string* copies[2] = {&state->client_bytes, &state->server_bytes};
    int open_sides = 2;
    char buffer[65536];
    while (open_sides > 0 && poll(sides, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, hang-ups and errors included, so that the end of a side
            // is noticed.
            if (sides[i].fd < 0 || sides[i].revents == 0)
                continue;
            ssize_t got = read(sides[i].fd, buffer, sizeof buffer);
            int other = i == 0 ? server : client;
            if (got <= 0) {
                // Only the sending half is closed: the other side sees the end of the stream but
                // can still send its own remaining bytes.
                shutdown(other, SHUT_WR);
                // poll ignores an entry with a negative descriptor, so the finished side does not
                // wake the loop again.
                sides[i].fd = -1;
                --open_sides;
                continue;
            }
            {
                // capture may time out and read the copies while the relay is still running.
                std::lock_guard<std::mutex> hold(state->lock);
                copies[i]->append(buffer, static_cast<size_t>(got));
            }
            for (ssize_t sent = 0; sent < got;) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // broken connection into an error result instead of a SIGPIPE that would end the
                // test process.
                ssize_t step =
                    send(other, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (step <= 0)
                    break;
                sent += step;
            }
        }
    }
}

// Accepts one client, relays it to the target and marks the end.
void serve(const std::shared_ptr<TcpRelay::State>& state) {
    struct pollfd entry = {state->listener, POLLIN, 0};
    // poll puts a limit on the accept. Without a client both descriptors stay -1, the relaying is
    // skipped and the end is still marked, so capture and the destructor do not wait forever.
    int client =
        poll(&entry, 1, ACCEPT_WAIT_MS) == 1 ? accept(state->listener, nullptr, nullptr) : -1;
    int server = client >= 0 ? connect_locally(state->target_port) : -1;
    if (server >= 0)
        relay(state.get(), client, server);
    for (int fd : {client, server})
        if (fd >= 0)
            close(fd);
    std::lock_guard<std::mutex> hold(state->lock);
    state->ended = true;
    state->ended_signal.notify_all();
}

} // namespace

TcpRelay::TcpRelay(int target_port) : state_(std::make_shared<State>()) {
    state_->target_port = target_port;
    state_->listener = listen_locally(&state_->port);
    // The listener is ready before the thread starts, so a client may connect as soon as the
    // constructor returns. The thread holds its own share of the state.
    state_->worker = std::thread(serve, state_);
}

TcpRelay::~TcpRelay() {
    // The worker still uses the listener, so it is closed only after the join.
    state_->worker.join();
    close(state_->listener);
}

std::string TcpRelay::port_text() const {
    return std::to_string(state_->port);
}

std::string TcpRelay::capture(int timeout_ms) {
    std::unique_lock<std::mutex> hold(state_->lock);
    state_->ended_signal.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                  [this] { return state_->ended; });
    // The two directions are joined, not interleaved: "ab" from the client and "xy" from the
    // server give "abxy". After a timeout this is what has crossed so far.
    return state_->client_bytes + state_->server_bytes;
}
