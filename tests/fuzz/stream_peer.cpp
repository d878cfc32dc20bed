/*
 * Plays the far end of a socket for a fuzz target, and counts or clears what a run leaves behind.
 * One poll loop serves both directions on one thread, so a full buffer on one side can't stall the
 * other.
 */
#include "stream_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void feed_and_drain(int peer, std::string stream) {
    size_t sent = 0;
    bool write_open = true;
    for (;;) {
        // An empty stream gets here before the first poll. Clearing write_open also drops POLLOUT,
        // which would otherwise wake poll at once on every turn.
        if (write_open && sent == stream.size()) {
            shutdown(peer, SHUT_WR);
            write_open = false;
        }
        struct pollfd waiting {
            peer, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0
        };
        if (poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
            char drain[65536];
            ssize_t got = recv(peer, drain, sizeof drain, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
        if (write_open && (waiting.revents & POLLOUT)) {
            // A failed send ends only the writing: the loop goes on draining until the other end
            // closes.
            ssize_t put =
                send(peer, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0)
                sent += static_cast<size_t>(put);
            else if (put < 0 && errno != EAGAIN && errno != EINTR)
                write_open = false;
        }
    }
    close(peer);
}

size_t open_descriptors() {
    size_t count = 0;
    // The folder's own descriptor is counted too, so compare only counts taken here.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        abort();
    while (const struct dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count;
}

// Removes one entry of a folder being emptied. Returns 0 so that the walk goes on.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_tree(const char* path) {
    // FTW_DEPTH visits contents before their folder, which remove needs to find empty.
    nftw(path, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}
