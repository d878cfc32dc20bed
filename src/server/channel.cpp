#include "server/channel.h"

#include "server/options.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The bytes of a whole number on the channel.
constexpr size_t NUMBER_SIZE = 8;

ChannelMessage& ChannelMessage::put(int64_t number) {
    auto value = static_cast<uint64_t>(number);
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
    return *this;
}

ChannelMessage& ChannelMessage::put(const std::string& text) {
    put(static_cast<int64_t>(text.size()));
    bytes_ += text;
    return *this;
}

bool ChannelMessage::take(int64_t* number) {
    if (bytes_.size() - read_ < NUMBER_SIZE)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < NUMBER_SIZE; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes_[read_ + i]);
    read_ += NUMBER_SIZE;
    *number = static_cast<int64_t>(value);
    return true;
}

bool ChannelMessage::take(std::string* text, size_t max) {
    size_t start = read_;
    int64_t length = 0;
    if (!take(&length) || length < 0 || static_cast<uint64_t>(length) > max ||
        static_cast<uint64_t>(length) > bytes_.size() - read_) {
        read_ = start;
        return false;
    }
    text->assign(bytes_, read_, static_cast<size_t>(length));
    read_ += static_cast<size_t>(length);
    return true;
}

int send_message(int channel, const ChannelMessage& message, int descriptor) {
    if (message.bytes().size() > CHANNEL_MESSAGE_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    struct iovec piece = {const_cast<char*>(message.bytes().data()), message.bytes().size()};
    struct msghdr header {};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        struct cmsghdr* attached = CMSG_FIRSTHDR(&header);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(attached), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do
        sent = sendmsg(channel, &header, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : 0;
}

// Keeps the first descriptor that header carries in kept (-1 when none came) and closes the
// others.
static void take_descriptors(struct msghdr* header, int* kept) {
    *kept = -1;
    for (struct cmsghdr* part = CMSG_FIRSTHDR(header); part != nullptr;
         part = CMSG_NXTHDR(header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
            continue;
        size_t carried = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < carried; ++i) {
            int descriptor;
            memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
            if (*kept < 0)
                *kept = descriptor;
            else
                close(descriptor);
        }
    }
}

int receive_message(int channel, ChannelMessage* message, int* descriptor) {
    *message = ChannelMessage();
    // The buffer is made once a message is there: the keeper's thread of an idle session waits
    // here for the whole session, and a buffer made before the wait would hold its pages all
    // along, once for every open session.
    struct pollfd ready = {channel, POLLIN, 0};
    int polled;
    do
        polled = poll(&ready, 1, -1);
    while (polled < 0 && errno == EINTR);
    if (polled < 0)
        return -1;
    std::string& bytes = message->bytes();
    bytes.resize(CHANNEL_MESSAGE_MAX);
    struct iovec piece = {bytes.data(), bytes.size()};
    struct msghdr header {};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    // Room for a few descriptors, so that a sender that attaches more than one has them all
    // closed rather than left in flight.
    alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        bytes.clear();
        return -1;
    }
    bytes.resize(static_cast<size_t>(got));
    int kept = -1;
    take_descriptors(&header, &kept);
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        if (kept >= 0)
            close(kept);
        bytes.clear();
        errno = EMSGSIZE;
        return -1;
    }
    if (descriptor != nullptr)
        *descriptor = kept;
    else if (kept >= 0)
        close(kept);
    // A message of no bytes at all is the other side's end on a SOCK_SEQPACKET socket.
    return got == 0 ? 0 : 1;
}

ChannelMessage settings_message(const ServerOptions& options) {
    ChannelMessage message(SETTINGS_MESSAGE);
    message.put(options.session_limit.count())
        .put(options.signin_limit.count())
        .put(options.answer_limit.count())
        .put(options.stop_grace.count())
        .put(options.file_max)
        .put(options.quota)
        .put(static_cast<int64_t>(options.keep))
        .put(static_cast<int64_t>(options.course.due))
        .put(static_cast<int64_t>(options.course.cutoff))
        .put(static_cast<int64_t>(options.last_cutoff))
        .put(options.title)
        .put(static_cast<int64_t>(options.check.empty() ? 0 : 1))
        .put(static_cast<int64_t>(options.check_refuses ? 1 : 0))
        .put(static_cast<int64_t>(codes_required(options) ? 1 : 0))
        .put(static_cast<int64_t>(options.files.size()));
    for (const char* file : options.files)
        message.put(std::string(file));
    message.put(options.tls.chain);
    return message;
}

// Reads a duration in milliseconds from message into duration. Returns false when there is none.
static bool take_duration(ChannelMessage* message, std::chrono::milliseconds* duration) {
    int64_t count = 0;
    if (!message->take(&count) || count <= 0)
        return false;
    *duration = std::chrono::milliseconds(count);
    return true;
}

int read_settings(ChannelMessage* message, ServerOptions* options,
                  std::vector<std::string>* names) {
    int64_t keep = 0, due = 0, cutoff = 0, last_cutoff = 0, checked = 0, refuses = 0, codes = 0,
            count = 0;
    if (message->kind() != SETTINGS_MESSAGE || !take_duration(message, &options->session_limit) ||
        !take_duration(message, &options->signin_limit) ||
        !take_duration(message, &options->answer_limit) ||
        !take_duration(message, &options->stop_grace) || !message->take(&options->file_max) ||
        !message->take(&options->quota) || !message->take(&keep) || !message->take(&due) ||
        !message->take(&cutoff) || !message->take(&last_cutoff) ||
        !message->take(&options->title, TITLE_MAX) || !message->take(&checked) ||
        !message->take(&refuses) || !message->take(&codes) || !message->take(&count) || count < 1 ||
        count > static_cast<int64_t>(CHANNEL_MESSAGE_MAX))
        return -1;
    options->keep = static_cast<int>(keep);
    options->course = {static_cast<time_t>(due), static_cast<time_t>(cutoff)};
    options->last_cutoff = static_cast<time_t>(last_cutoff);
    // The session needs to know only that there is a check: the keeper runs it.
    options->check.assign(checked != 0 ? 1 : 0, "");
    options->check_refuses = refuses != 0;
    // And only whether codes are required: the keeper holds the roster.
    options->codes_asked = codes != 0;
    names->assign(static_cast<size_t>(count), "");
    for (std::string& name : *names)
        if (!message->take(&name, CHANNEL_MESSAGE_MAX))
            return -1;
    options->files.clear();
    for (const std::string& name : *names)
        options->files.push_back(name.c_str());
    if (!message->take(&options->tls.chain, CHANNEL_MESSAGE_MAX))
        return -1;
    return message->finished() ? 0 : -1;
}
