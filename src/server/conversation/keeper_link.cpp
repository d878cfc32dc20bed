#include "server/conversation/keeper_link.h"

#include "protocol/message.h"
#include "server/store/passwords.h"
#include "server/store/storage.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Receives the keeper's reply into reply, with the descriptor it carries in descriptor when
// that is given. Returns the reply's kind, or Reply::FAILED with errno set when the channel
// failed (EPIPE when the keeper closed it).
static Reply receive_reply(int channel, ChannelMessage* reply, int* descriptor = nullptr) {
    int got = receive_message(channel, reply, descriptor);
    if (got <= 0) {
        if (got == 0)
            errno = EPIPE;
        return Reply::FAILED;
    }
    return static_cast<Reply>(reply->kind());
}

// Sends request and receives the keeper's reply into reply, with the descriptor it carries in
// descriptor when that is given. Returns the reply's kind, or Reply::FAILED with errno set.
static Reply exchange(int channel, const ChannelMessage& request, ChannelMessage* reply,
                      int* descriptor = nullptr) {
    if (send_message(channel, request) < 0)
        return Reply::FAILED;
    return receive_reply(channel, reply, descriptor);
}

// Returns Reply::FAILED, with errno taken from the keeper's FAILED reply, set to EPROTO for any
// other reply (which the keeper never sends in that place), or left as the failed channel set it.
static Reply failed(ChannelMessage* reply) {
    int64_t error = 0;
    if (reply->kind() == static_cast<unsigned char>(Reply::FAILED))
        errno = reply->take(&error) && error > 0 && error < 4096 ? static_cast<int>(error) : EIO;
    else if (reply->kind() != 0)
        errno = EPROTO;
    return Reply::FAILED;
}

// Returns a request of kind.
static ChannelMessage request(Request kind) {
    return ChannelMessage(static_cast<unsigned char>(kind));
}

// Reads what a reply that takes the identifier tells of it into identified. Returns true when
// the reply holds that and no more.
static bool take_identified(ChannelMessage* reply, Identified* identified) {
    int64_t due = 0, cutoff = 0, extended = 0;
    if (!reply->take(&identified->identifier, IDENTIFIER_MAX) || !reply->take(&due) ||
        !reply->take(&cutoff) || !reply->take(&extended) || !reply->finished())
        return false;
    identified->dates = {static_cast<time_t>(due), static_cast<time_t>(cutoff)};
    identified->extended = extended != 0;
    return true;
}

Reply keeper_identify(int channel, const std::string& identifier, Identified* identified) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::IDENTIFY).put(identifier), &reply);
    if (got == Reply::KNOWN && reply.take(&identified->setting, PASSWORD_HASH_MAX) &&
        take_identified(&reply, identified))
        return got;
    if (got == Reply::NEW && take_identified(&reply, identified))
        return got;
    int64_t cutoff = 0;
    if (got == Reply::CLOSED && reply.take(&cutoff) && reply.finished()) {
        identified->dates.cutoff = static_cast<time_t>(cutoff);
        return got;
    }
    if ((got == Reply::NOT_LISTED || got == Reply::NO_SPACE || got == Reply::TOO_MANY_NEW) &&
        reply.finished())
        return got;
    return failed(&reply);
}

// Waits until the keeper's next message is on channel, or the client (its connection's end,
// unless its fd is -1; its cancelling descriptor) gives the session cause to leave. What the
// client sends meanwhile is left unread for the next answer: only its hang-up is watched, so
// that no byte wakes the wait. Returns 0 when the channel has something to receive, or -1 with
// errno set: ECANCELED when the client hung up or the server is stopping.
static int await_keeper(int channel, const Peer& client) {
    struct pollfd entries[3] = {
        {channel, POLLIN, 0}, {client.fd, POLLRDHUP, 0}, {client.cancel, POLLIN, 0}};
    int ready;
    do
        ready = poll(entries, client.cancel >= 0 ? 3 : 2, -1);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    if (entries[1].revents != 0 || (client.cancel >= 0 && entries[2].revents != 0)) {
        errno = ECANCELED;
        return -1;
    }
    return 0;
}

// Receives the keeper's next reply to a long request into reply, once await_keeper has seen it
// come. Returns its kind, or Reply::FAILED with errno set (ECANCELED: the session gave up).
static Reply await_reply(int channel, const Peer& client, ChannelMessage* reply) {
    *reply = ChannelMessage();
    if (await_keeper(channel, client) < 0)
        return Reply::FAILED;
    return receive_reply(channel, reply);
}

// Sends a long request and receives the keeper's first reply into reply, as await_reply does.
// Returns its kind, or Reply::FAILED with errno set.
static Reply exchange_watched(int channel, const ChannelMessage& request, const Peer& client,
                              ChannelMessage* reply) {
    if (send_message(channel, request) < 0)
        return Reply::FAILED;
    return await_reply(channel, client, reply);
}

Reply keeper_check_password(int channel, const std::string& hash, int stop, bool* reset) {
    ChannelMessage reply;
    Reply got = exchange_watched(channel, request(Request::CHECK_PASSWORD).put(hash),
                                 Peer{-1, WaitClock::time_point::max(), stop}, &reply);
    if ((got == Reply::DONE || got == Reply::WRONG) && reply.finished())
        return got;
    int64_t replaced = -1;
    if (got == Reply::CODE_ACCEPTED && reply.take(&replaced) && reply.finished() &&
        (replaced == 0 || replaced == 1)) {
        *reset = replaced == 1;
        return got;
    }
    return failed(&reply);
}

Reply keeper_register_password(int channel, const std::string& hash, std::string* setting) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::REGISTER_PASSWORD).put(hash), &reply);
    if ((got == Reply::DONE || got == Reply::NO_SPACE) && reply.finished())
        return got;
    if (got == Reply::TAKEN && reply.take(setting, PASSWORD_HASH_MAX) && reply.finished())
        return got;
    return failed(&reply);
}

Reply keeper_open_staging(int channel, int64_t* held, std::string* on_file) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::OPEN_STAGING), &reply);
    if (got == Reply::DONE && reply.take(held) && reply.take(on_file, CHANNEL_MESSAGE_MAX) &&
        reply.finished())
        return got;
    if ((got == Reply::OVER_QUOTA || got == Reply::NO_SPACE) && reply.finished())
        return got;
    return failed(&reply);
}

int keeper_create_file(int channel, size_t index, int64_t size, Reply* refused) {
    ChannelMessage reply;
    int descriptor = -1;
    Reply got =
        exchange(channel, request(Request::CREATE_FILE).put(static_cast<int64_t>(index)).put(size),
                 &reply, &descriptor);
    int64_t handle = -1;
    *refused = Reply::FAILED;
    if (got == Reply::DONE && reply.take(&handle) && reply.finished()) {
        if (descriptor >= 0)
            return descriptor;
        if (handle >= 0 && handle <= INT32_MAX)
            return static_cast<int>(handle);
    }
    if (descriptor >= 0)
        close(descriptor);
    if ((got == Reply::OVER_QUOTA || got == Reply::NO_SPACE) && reply.finished())
        *refused = got;
    else
        failed(&reply);
    return -1;
}

// Reads the fields of a CHECKED reply into run. Returns false when it holds none that make sense.
static bool read_checked(ChannelMessage* reply, CheckRun* run) {
    int64_t end = 0, milliseconds = 0;
    if (!reply->take(&end) || end < static_cast<int64_t>(CheckEnd::PASSED) ||
        end > static_cast<int64_t>(CheckEnd::NOT_RUN) ||
        !reply->take(&run->limit, LINE_BUFFER_SIZE) || !reply->take(&milliseconds) ||
        milliseconds < 0 || !reply->take(&run->output, CHECK_SHOWN_MAX) || !reply->finished())
        return false;
    run->end = static_cast<CheckEnd>(end);
    run->took = std::chrono::milliseconds(milliseconds);
    return true;
}

Reply keeper_run_check(int channel, std::chrono::milliseconds left, const Peer& client,
                       const QueueNotice& told, CheckRun* run) {
    ChannelMessage reply;
    Reply got =
        exchange_watched(channel, request(Request::RUN_CHECK).put(left.count()), client, &reply);
    int64_t place = 0, expected = 0;
    while (got == Reply::QUEUED && reply.take(&place) && reply.take(&expected) &&
           reply.finished() && place > 0 && place <= INT32_MAX && expected >= 0) {
        if (told(static_cast<int>(place), std::chrono::milliseconds(expected)) < 0) {
            errno = ECANCELED;
            return Reply::FAILED;
        }
        got = await_reply(channel, client, &reply);
    }
    if (got == Reply::CHECKED && read_checked(&reply, run))
        return got;
    return failed(&reply);
}

Reply keeper_commit(int channel, VersionRecord* record, std::string* receipt) {
    ChannelMessage commit = request(Request::COMMIT).put(record->comment);
    for (const VersionFile& file : record->files)
        commit.put(file.size).put(file.sha256);
    ChannelMessage reply;
    Reply got = exchange(channel, commit, &reply);
    int64_t number = 0, committed = 0, late = 0, error = 0;
    if (got == Reply::DONE && reply.take(&number) && reply.take(&committed) && reply.take(&late) &&
        late >= 0 && reply.take(receipt, CHANNEL_MESSAGE_MAX) && reply.finished()) {
        record->number = static_cast<int>(number);
        record->committed = static_cast<time_t>(committed);
        record->minutes_late = late;
        record->late = late > 0;
        return got;
    }
    if (got == Reply::UNCERTAIN && reply.take(&number) && reply.take(&error) && reply.finished()) {
        record->number = static_cast<int>(number);
        errno = static_cast<int>(error);
        return got;
    }
    if ((got == Reply::OVER_QUOTA || got == Reply::NO_SPACE) && reply.finished())
        return got;
    return failed(&reply);
}

void keeper_discard(int channel) {
    ChannelMessage reply;
    exchange(channel, request(Request::DISCARD), &reply);
}

void keeper_leave(int channel) {
    shutdown(channel, SHUT_RDWR);
}
