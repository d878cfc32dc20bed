// A session's stand-in for the confinement tests: it makes what a session holds (a folder's
// descriptor, an upload file, a socket pair, a TCP socket and a listener on 127.0.0.1), confines
// itself with confine_session, tries one thing and prints what happened: "ok", or "error" and the
// name of errno. A call that the filter kills prints nothing more.
//
//   confinement_probe FILE_MAX FOLDER TRIAL
//
// FOLDER is a scratch folder; the upload file is FOLDER/upload. Before the trial it prints
// "confinado"; the trial "wait" then waits for its standard input to end.
#include "server/conversation/confinement.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// What the probe holds before it is confined.
struct Held {
    long file_max;
    int folder;          // the scratch folder, opened for reading
    int upload;          // FOLDER/upload, write-only
    int pair[2];         // a connected AF_UNIX socket pair
    int tcp;             // a TCP socket, not yet connected
    sockaddr_in address; // where the listener listens
};

// Returns what a descriptor received over the pair was written with: 1 byte, or -1.
int pass_descriptor(const Held& held) {
    char byte = 'x';
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &held.upload, sizeof(int));
    if (sendmsg(held.pair[0], &message, 0) != 1)
        return -1;
    memset(control, 0, sizeof control);
    byte = 0;
    if (recvmsg(held.pair[1], &message, 0) != 1 || byte != 'x')
        return -1;
    header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int received;
    memcpy(&received, CMSG_DATA(header), sizeof(int));
    return static_cast<int>(write(received, "y", 1));
}

// Returns 0 once a thread has started and been joined, or -1 with errno set.
int run_thread() {
    pthread_t thread;
    static int ran = 0;
    auto body = [](void*) -> void* {
        ran = 1;
        return nullptr;
    };
    int failed = pthread_create(&thread, nullptr, body, nullptr);
    if (failed == 0)
        failed = pthread_join(thread, nullptr);
    errno = failed;
    return failed == 0 && ran == 1 ? 0 : -1;
}

// Returns what the write of one byte beyond the file limit returned, once the file holds
// FILE_MAX bytes; -1 when even those could not be written.
long write_beyond(const Held& held) {
    std::vector<char> bytes(static_cast<size_t>(held.file_max), 'a');
    if (write(held.upload, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        errno = ENOSPC; // not the error the trial looks for
        return -1;
    }
    return write(held.upload, "b", 1);
}

// Returns what a 32-bit call made through int 0x80 returned (getpid, number 20 there).
long call_32_bit() {
#if defined(__x86_64__)
    long result = 20;
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result;
#else
    return 0;
#endif
}

// Returns what the trial's call returned: -1 (with errno) when it failed.
long try_it(const std::string& trial, const Held& held) {
    if (trial == "open")
        return open("/etc/passwd", O_RDONLY);
    if (trial == "openat")
        return openat(held.folder, "upload", O_RDONLY);
    if (trial == "create")
        return openat(held.folder, "new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (trial == "unlink")
        return unlinkat(held.folder, "upload", 0);
    if (trial == "mkdir")
        return mkdirat(held.folder, "sub", 0700);
    if (trial == "socket")
        return socket(AF_INET, SOCK_STREAM, 0);
    if (trial == "unix-socket")
        return socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (trial == "connect")
        return connect(held.tcp, reinterpret_cast<const sockaddr*>(&held.address),
                       sizeof held.address);
    if (trial == "fork") {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        return child;
    }
    if (trial == "execve") {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        return execve(argv[0], argv, environ);
    }
    if (trial == "kill-parent")
        return kill(getppid(), 0);
    if (trial == "kill-self")
        return kill(getpid(), 0);
    if (trial == "ptrace")
        return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (trial == "unshare")
        return unshare(CLONE_NEWUSER);
    if (trial == "raise-limit") {
        rlimit more{1024, 1024};
        return setrlimit(RLIMIT_NOFILE, &more);
    }
    if (trial == "set-owner")
        return fcntl(held.pair[0], F_SETOWN, getppid());
    if (trial == "x32")
        return syscall(0x40000000 | SYS_getpid);
    if (trial == "32-bit")
        return call_32_bit();
    if (trial == "thread")
        return run_thread();
    if (trial == "pass-descriptor")
        return pass_descriptor(held);
    if (trial == "write-beyond")
        return write_beyond(held);
    if (trial == "descriptor-32")
        return fcntl(0, F_DUPFD, 32);
    if (trial == "wait") {
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Exits with status 2 and the reason on standard error when condition is false.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "confinement_probe: %s: %s\n", what, strerror(errno));
        exit(2);
    }
}

} // namespace

int main(int argc, char** argv) {
    require(argc == 4, "usage: confinement_probe FILE_MAX FOLDER TRIAL");
    Held held{};
    held.file_max = strtol(argv[1], nullptr, 10);
    held.folder = open(argv[2], O_RDONLY | O_DIRECTORY);
    require(held.folder >= 0, "folder");
    held.upload = openat(held.folder, "upload", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(held.upload >= 0, "upload");
    require(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, held.pair) == 0, "socketpair");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    held.tcp = socket(AF_INET, SOCK_STREAM, 0);
    require(listener >= 0 && held.tcp >= 0, "socket");
    held.address.sin_family = AF_INET;
    held.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof held.address;
    require(bind(listener, reinterpret_cast<sockaddr*>(&held.address), length) == 0 &&
                listen(listener, 1) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr*>(&held.address), &length) == 0,
            "listen");

    std::string error;
    if (confine_session({held.file_max}, &error) != 0) {
        printf("%s\n", error.c_str());
        return 2;
    }
    printf("confinado\n");
    fflush(stdout);
    long result = try_it(argv[3], held);
    if (result == -1)
        printf("error %s\n", strerrorname_np(errno));
    else
        printf("ok\n");
    return 0;
}
