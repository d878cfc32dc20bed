#include "support/in_process_session.h"

#include "server/channel.h"
#include "server/conversation/dialogue.h"
#include "server/report.h"
#include "server/store/keeper.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

void run_session_in_process(int connection, const ServerOptions& options, int number, Disk& disk) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        close(connection);
        return;
    }
    SessionTag tag{number, peer_name(connection), ""};
    // A count of new identifiers of its own: the runs of a test are no one address's.
    NewIdentifiers registrations;
    Guesses guesses;
    std::thread keeper(
        [&] { serve_session(channel[0], options, disk, tag, registrations, nullptr, guesses); });
    // The session's end first takes the settings the keeper sends, as the session's program does.
    FileWriter& writer =
        disk.handles_are_descriptors() ? descriptor_writer() : static_cast<FileWriter&>(disk);
    ServerOptions settings;
    std::vector<std::string> names;
    ChannelMessage message;
    if (receive_message(channel[1], &message) == 1 &&
        read_settings(&message, &settings, &names) == 0)
        run_submission(start_session_clock(settings, connection), settings, tag, channel[1],
                       writer);
    else
        close(connection);
    close(channel[1]);
    keeper.join();
    close(channel[0]);
}
