// The server's socket: listening on the loopback address, one session at a time.
#pragma once

// How long a session may wait for the client before it is given up, in seconds.
constexpr int SESSION_TIMEOUT_SECONDS = 300;

// Listens on 127.0.0.1 at port (0: any free port). Returns the listening socket with the port
// actually bound in bound_port, or -1 after reporting the failure on standard error.
int open_listener(int port, int* bound_port);

// Waits for the next client and gives its connection the session's time limit for every read
// and write. Returns the connection, or -1 when accepting failed.
int accept_session(int listener);
