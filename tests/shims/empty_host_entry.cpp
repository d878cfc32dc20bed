// Stands in for the host lookups of one client run, loaded ahead of the C library: every lookup
// finds an entry that holds no address, as a name service may answer. Each lookup leaves the
// file LOOKUP_MARK in the current directory, so that a test knows the stand-in was used.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* LOOKUP_MARK = "lookup-stand-in-used";

char entry_name[] = "sin-direccion";
char* no_aliases[] = {nullptr};
char* no_addresses[] = {nullptr};
struct hostent empty_entry = {entry_name, no_aliases, AF_INET, 4, no_addresses};

// Leaves the mark. Returns the entry without addresses.
struct hostent* answer_lookup() {
    int mark = open(LOOKUP_MARK, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (mark >= 0)
        close(mark);
    return &empty_entry;
}

} // namespace

extern "C" struct hostent* gethostbyname(const char*) {
    return answer_lookup();
}

extern "C" struct hostent* gethostbyaddr(const void*, socklen_t, int) {
    return answer_lookup();
}
