#include "server/conversation/keeper_link.h"

#include "server/store/passwords.h"

#include <cerrno>
#include <unistd.h>

// Sends request and receives the keeper's reply into reply, with the descriptor it carries in
// descriptor when that is given. Returns the reply's kind, or Reply::FAILED with errno set when
// the channel failed (EPIPE when the keeper closed it).
static Reply exchange(int channel, const ChannelMessage& request, ChannelMessage* reply,
                      int* descriptor = nullptr) {
    if (send_message(channel, request) < 0)
        return Reply::FAILED;
    int got = receive_message(channel, reply, descriptor);
    if (got <= 0) {
        if (got == 0)
            errno = EPIPE;
        return Reply::FAILED;
    }
    return static_cast<Reply>(reply->kind());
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

Reply keeper_identify(int channel, const std::string& identifier, std::string* setting) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::IDENTIFY).put(identifier), &reply);
    if (got == Reply::KNOWN && reply.take(setting, PASSWORD_HASH_MAX) && reply.finished())
        return got;
    if ((got == Reply::NEW || got == Reply::NOT_LISTED || got == Reply::NO_SPACE ||
         got == Reply::TOO_MANY_NEW) &&
        reply.finished())
        return got;
    return failed(&reply);
}

Reply keeper_check_password(int channel, const std::string& hash, bool* reset) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::CHECK_PASSWORD).put(hash), &reply);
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

Reply keeper_open_staging(int channel, int64_t* held) {
    ChannelMessage reply;
    Reply got = exchange(channel, request(Request::OPEN_STAGING), &reply);
    if (got == Reply::DONE && reply.take(held) && reply.finished())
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

Reply keeper_commit(int channel, VersionRecord* record) {
    ChannelMessage commit = request(Request::COMMIT).put(record->comment);
    for (const VersionFile& file : record->files)
        commit.put(file.size).put(file.sha256);
    ChannelMessage reply;
    Reply got = exchange(channel, commit, &reply);
    int64_t number = 0, committed = 0, late = 0, error = 0;
    if (got == Reply::DONE && reply.take(&number) && reply.take(&committed) && reply.take(&late) &&
        reply.finished()) {
        record->number = static_cast<int>(number);
        record->committed = static_cast<time_t>(committed);
        record->late = late != 0;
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
