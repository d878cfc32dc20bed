// The complete transfers: sends on sockets, writes on other descriptors, each whole.
#include "protocol/io.h"
#include "support/scratch_folder.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(IoTest, WriteVectorPutsEveryPartInAFileInOrder) {
    ScratchFolder scratch;
    // More parts than one gather call takes, of uneven sizes, some empty.
    std::vector<std::string> texts;
    std::string expected;
    for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
        texts.push_back(std::string(static_cast<size_t>(i % 5), static_cast<char>('a' + i % 26)));
        expected += texts.back();
    }
    std::vector<struct iovec> parts;
    for (std::string& text : texts)
        parts.push_back({text.data(), text.size()});
    int file = open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(write_vector(file, parts.data(), static_cast<int>(parts.size())),
              static_cast<ssize_t>(expected.size()));
    close(file);
    EXPECT_EQ(read_file(scratch / "out"), expected);
    for (const struct iovec& part : parts)
        EXPECT_EQ(part.iov_len, 0u) << "every part is used up";
}

TEST(IoTest, SendIsForSocketsOnly) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(send_full(ends[1], "abc", 3), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(write_full(ends[1], "abc", 3), 3);
    char got[3];
    EXPECT_EQ(read_full(ends[0], got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    close(ends[0]);
    close(ends[1]);
}

TEST(IoTest, SendVectorDeliversEveryPartOnASocket) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string first(100000, 'x'), second = "fin";
    struct iovec parts[] = {{first.data(), first.size()}, {second.data(), second.size()}};
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t got;
        while ((got = read_some(ends[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(got));
    });
    EXPECT_EQ(send_vector(ends[0], parts, 2), static_cast<ssize_t>(first.size() + second.size()));
    close(ends[0]);
    reader.join();
    close(ends[1]);
    EXPECT_EQ(received, first + second);
}
