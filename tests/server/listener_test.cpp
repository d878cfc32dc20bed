// How the listener goes on after accept fails: every error that accept(2) lists, against what
// the listener does about it.
#include "server/listen/listener.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Returns the action's name, for the failure messages.
const char* action_name(Accepted action) {
    switch (action) {
    case Accepted::CONNECTION:
        return "connection";
    case Accepted::NONE:
        return "none";
    case Accepted::RETRY:
        return "retry";
    case Accepted::PAUSE:
        return "pause";
    case Accepted::BROKEN:
        return "broken";
    }
    return "?";
}

struct ErrorAction {
    int error;
    const char* name;
    Accepted action;
};

// accept(2)'s ERRORS, in its order, then the network errors that its "Error handling" asks to
// treat as EAGAIN, then those that it says various Linux kernels give.
const ErrorAction ACCEPT_ERRORS[] = {
    {EAGAIN, "EAGAIN", Accepted::NONE}, // nothing waits on the non-blocking socket
    {EWOULDBLOCK, "EWOULDBLOCK", Accepted::NONE},
    {EBADF, "EBADF", Accepted::BROKEN},              // the listener is no descriptor
    {ECONNABORTED, "ECONNABORTED", Accepted::RETRY}, // the connection ended before it was taken
    {EFAULT, "EFAULT", Accepted::BROKEN},            // the call itself is wrong
    {EINTR, "EINTR", Accepted::RETRY},               // a signal came first
    {EINVAL, "EINVAL", Accepted::BROKEN},            // not listening, or a wrong flag
    {EMFILE, "EMFILE", Accepted::PAUSE},             // out of descriptors or memory, for now
    {ENFILE, "ENFILE", Accepted::PAUSE},
    {ENOBUFS, "ENOBUFS", Accepted::PAUSE},
    {ENOMEM, "ENOMEM", Accepted::PAUSE},
    {ENOTSOCK, "ENOTSOCK", Accepted::BROKEN}, // the listener is no socket
    // Also among TCP/IP's errors of the new connection below; the listener's socket is always
    // SOCK_STREAM, so it is the connection's.
    {EOPNOTSUPP, "EOPNOTSUPP", Accepted::RETRY},
    {EPERM, "EPERM", Accepted::RETRY}, // a firewall refused that one connection
    {EPROTO, "EPROTO", Accepted::RETRY},
    // TCP/IP's errors of the new connection, which Linux passes on.
    {ENETDOWN, "ENETDOWN", Accepted::RETRY},
    {ENOPROTOOPT, "ENOPROTOOPT", Accepted::RETRY},
    {EHOSTDOWN, "EHOSTDOWN", Accepted::RETRY},
    {ENONET, "ENONET", Accepted::RETRY},
    {EHOSTUNREACH, "EHOSTUNREACH", Accepted::RETRY},
    {ENETUNREACH, "ENETUNREACH", Accepted::RETRY},
    // What various Linux kernels give besides.
    {ENOSR, "ENOSR", Accepted::RETRY},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", Accepted::RETRY},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", Accepted::RETRY},
    {ETIMEDOUT, "ETIMEDOUT", Accepted::RETRY},
};

} // namespace

TEST(ListenerTest, EveryErrorThatAcceptListsHasItsAction) {
    for (const ErrorAction& entry : ACCEPT_ERRORS) {
        Accepted got = classify_accept_error(entry.error);
        EXPECT_EQ(got, entry.action)
            << entry.name << " (" << strerror(entry.error) << "): " << action_name(got)
            << " instead of " << action_name(entry.action);
    }
}

TEST(ListenerTest, AnErrorThatAcceptDoesNotListTakesTheListenerForBroken) {
    for (int error : {EIO, ENOSPC, EACCES, 0})
        EXPECT_EQ(classify_accept_error(error), Accepted::BROKEN) << strerror(error);
}
