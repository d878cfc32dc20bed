// libFuzzer target: arbitrary requests of a session's process on its channel to the keeper (see
// server/channel.h), served by the keeper's real code in threads of this process, on the real
// disk.
//
// The input is a sequence of messages, each given by three bytes and then its body:
//   - a control byte: bits 0 to 2, how many descriptors go attached to the message (0 to 7; more
//     than 4 are more than the keeper makes room for); bit 3, pad the message with zero bytes
//     to one beyond the largest (CHANNEL_MESSAGE_MAX); bit 4, send it on the second channel;
//     the other bits are ignored;
//   - the body's length, 2 bytes, most significant first (cut to what the input still holds);
//   - the body: the message as it goes on the channel, its kind byte first. An empty message is
//     the session's end of its channel.
// Input left after the last whole control byte and length is ignored.
//
// Two sessions are served at once, each by a keeper of its own on a SOCK_SEQPACKET pair of its
// own, so that they can race for one identifier; each takes the settings that its keeper sends
// first, then every message waits for its reply before the next one is sent. A reply that is
// none, a descriptor that comes with anything but a reply of DONE, and a channel that goes on
// after a reply of REFUSED abort the run; so does an attached descriptor that the keeper has
// not closed by the time it answers. Each run works on a copy of a storage where alumno1 has a
// password and a version (see fuzz_storage.h), for a course with a roster, a quota, a late
// window open since long ago, an extension already over and a limit on the versions kept. Once both
// channels are closed the target checks that no descriptor stayed open, that nothing outside the
// storage was made or changed, that every link in the storage points inside it and that no staging
// folder was left in it.
#include "fuzz_storage.h"
#include "server/channel.h"
#include "server/options.h"
#include "server/report.h"
#include "server/store/disk.h"
#include "server/store/keeper.h"
#include "server/store/storage_disk.h"
#include "stream_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The input's control byte.
constexpr unsigned char ATTACHED_MASK = 0x07;
constexpr unsigned char OVERSIZED_BIT = 0x08;
constexpr unsigned char SECOND_CHANNEL_BIT = 0x10;
// The bytes before each message's body: the control byte and the body's length.
constexpr size_t SHAPE_SIZE = 3;
// The most descriptors one message can carry.
constexpr size_t ATTACHED_MAX = ATTACHED_MASK;
// The sessions served at once.
constexpr size_t CHANNELS = 2;

// The course's roster: the known identifier, the new one the seeds register, the one with an
// enrolment code, and one whose own dates are over.
const char* const ROSTER[] = {KNOWN_IDENTIFIER, "alumno2", "alumno3", "alumno4"};
// Limits small enough for a claimed file size to reach them.
constexpr int64_t FILE_MAX = 1 << 20;
constexpr int64_t QUOTA = 1 << 20;
constexpr int KEEP = 2;
// A due date long past and a cutoff far ahead: every version is late. The last student's own
// dates are over: the keeper refuses that identifier.
constexpr Deadlines COURSE = {1, INT32_MAX};
const Extension OVER = {"alumno4", {1, 2}};

// One message as the input shapes it.
struct Shaped {
    size_t channel;    // which session sends it
    size_t attached;   // how many copies of a descriptor go with it
    std::string bytes; // what goes on the channel
};

// Returns the messages that the input shapes, in order.
std::vector<Shaped> split_input(const uint8_t* data, size_t size) {
    std::vector<Shaped> messages;
    size_t at = 0;
    while (size - at >= SHAPE_SIZE) {
        unsigned char control = data[at];
        size_t length =
            std::min((size_t{data[at + 1]} << 8) | data[at + 2], size - at - SHAPE_SIZE);
        at += SHAPE_SIZE;
        Shaped shaped{(control & SECOND_CHANNEL_BIT) != 0 ? 1u : 0u,
                      static_cast<size_t>(control & ATTACHED_MASK),
                      std::string(reinterpret_cast<const char*>(data + at), length)};
        if ((control & OVERSIZED_BIT) != 0 && shaped.bytes.size() <= CHANNEL_MESSAGE_MAX)
            shaped.bytes.resize(CHANNEL_MESSAGE_MAX + 1, '\0');
        messages.push_back(std::move(shaped));
        at += length;
    }
    return messages;
}

// Returns the options of the course that the keepers serve, storing into storage.
ServerOptions course_options(const std::string& storage) {
    ServerOptions options;
    options.folder = storage.c_str();
    options.files.assign(std::begin(REQUESTED_FILES), std::end(REQUESTED_FILES));
    options.roster_path = "lista.txt";
    options.roster.assign(std::begin(ROSTER), std::end(ROSTER));
    // alumno2 registers as it comes; alumno3 by its enrolment code.
    options.first_come = true;
    options.file_max = FILE_MAX;
    options.quota = QUOTA;
    options.keep = KEEP;
    options.course = COURSE;
    options.extensions = {OVER};
    options.last_cutoff = latest_cutoff(options.course, options.extensions);
    return options;
}

// Sends bytes on channel as one message, with copies of descriptor attached. Returns what
// sendmsg returns.
ssize_t send_attached(int channel, const std::string& bytes, int descriptor, size_t copies) {
    struct iovec piece = {const_cast<char*>(bytes.data()), bytes.size()};
    struct msghdr header {};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(ATTACHED_MAX * sizeof(int))] = {};
    if (copies > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(copies * sizeof(int));
        struct cmsghdr* attached = CMSG_FIRSTHDR(&header);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(copies * sizeof(int));
        for (size_t i = 0; i < copies; ++i)
            memcpy(CMSG_DATA(attached) + i * sizeof(int), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do
        sent = sendmsg(channel, &header, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
}

// One session's end of its channel, and the keeper that serves it.
struct Channel {
    int session = -1;
    bool open = false;
    std::thread keeper;
};

// Aborts the run with what went wrong.
[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// Starts a keeper for the session numbered number, as the listener does, on a new channel, and
// takes the settings it sends first. The run's sessions share registrations and guesses.
void start(Channel* channel, const ServerOptions& options, int number,
           NewIdentifiers& registrations, Guesses& guesses) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    channel->session = ends[1];
    channel->keeper =
        std::thread([&options, &registrations, &guesses, number, keeper_end = ends[0]] {
            std::unique_ptr<Disk> disk = open_storage_disk(options.folder);
            if (!disk)
                abort();
            serve_session(keeper_end, options, *disk, SessionTag{number, "fuzz", ""}, registrations,
                          nullptr, guesses);
            close(keeper_end);
        });
    ChannelMessage settings;
    ServerOptions told;
    std::vector<std::string> names;
    if (receive_message(channel->session, &settings) != 1 ||
        read_settings(&settings, &told, &names) != 0)
        fail("the keeper's first message is not its settings");
    channel->open = true;
}

// Returns true when kind is a reply the keeper may send.
bool is_reply(unsigned char kind) {
    return kind >= static_cast<unsigned char>(Reply::DONE) &&
           kind <= static_cast<unsigned char>(Reply::CODE_ACCEPTED); // the last kind
}

// Reads what the keeper sends after a request on channel, and marks the channel closed when
// the keeper ended it.
void take_reply(Channel* channel) {
    ChannelMessage reply;
    int descriptor = -1;
    int got = receive_message(channel->session, &reply, &descriptor);
    if (got < 0)
        fail("the keeper's reply could not be read");
    if (got == 0) {
        channel->open = false;
        return;
    }
    if (descriptor >= 0) {
        close(descriptor);
        if (reply.kind() != static_cast<unsigned char>(Reply::DONE))
            fail("a descriptor came with a reply other than DONE");
    }
    if (!is_reply(reply.kind()))
        fail("the keeper answered with no reply it knows");
    if (reply.kind() == static_cast<unsigned char>(Reply::REFUSED)) {
        if (receive_message(channel->session, &reply) != 0)
            fail("the keeper went on after refusing");
        channel->open = false;
    }
}

// Sends shaped on its channel when that is still open, and takes the reply. An attached
// descriptor is a pipe's reading end, which the keeper must have closed once it has answered.
void exchange(Channel* channel, const Shaped& shaped) {
    if (!channel->open)
        return;
    int pipe_ends[2] = {-1, -1};
    if (shaped.attached > 0 && pipe2(pipe_ends, O_CLOEXEC) != 0)
        abort();
    if (send_attached(channel->session, shaped.bytes, pipe_ends[0], shaped.attached) < 0)
        fail("the channel failed before the keeper ended it");
    take_reply(channel);
    if (shaped.attached == 0)
        return;
    close(pipe_ends[0]);
    struct pollfd writer = {pipe_ends[1], POLLOUT, 0};
    if (poll(&writer, 1, 0) != 1 || (writer.revents & POLLERR) == 0)
        fail("the keeper kept a descriptor that a session attached");
    close(pipe_ends[1]);
}

// Closes the session's end of channel and waits for its keeper.
void finish(Channel* channel) {
    close(channel->session);
    channel->keeper.join();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_template_storage("keeper");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Shaped> messages = split_input(data, size);
    StorageRun run;
    ServerOptions options = course_options(run.storage());
    // Counts of the run's own: no run is held back by an earlier one's guesses.
    NewIdentifiers registrations;
    Guesses guesses;
    size_t descriptors_before = open_descriptors();
    Channel channels[CHANNELS];
    for (size_t i = 0; i < CHANNELS; ++i)
        start(&channels[i], options, static_cast<int>(i + 1), registrations, guesses);
    for (const Shaped& shaped : messages)
        exchange(&channels[shaped.channel], shaped);
    for (Channel& channel : channels)
        finish(&channel);
    if (open_descriptors() != descriptors_before)
        fail("a descriptor was left open");
    run.check();
    return 0;
}
