// The writer of a TLS connection on a blocking socket, whose records leave from a thread of
// their own while the next ones are encrypted.
#pragma once

#include <openssl/bio.h>

// Returns a new writing BIO for the blocking socket fd, or nullptr. What it is written gathers in
// a chunk; each full chunk is handed to a thread of the BIO's own, which sends it while the
// caller fills the other, so that the encryption of a large transfer runs beside the system
// calls that carry it. A chunk that the thread has not taken up by the time the caller needs its
// room is sent by the caller itself, so that on a busy machine, which leaves the thread waiting
// for a processor, the caller goes on sending as one thread alone would. A flush sends what is left
// once the thread is done: when it returns, every byte has left. A failed send fails the write or
// flush that follows it with its errno. Only for blocking sockets: the thread, as a blocking send
// does, waits for the peer as long as it takes.
BIO* new_sending_bio(int fd);
