// File upload against a scripted server: the answer and the blocks on the wire, names, refused
// names and files, and files that change size while they are sent.
#include "support/client_runner.h"
#include "support/messages.h"
#include "support/scratch_folder.h"
#include "support/scripted_server.h"

#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string CLOSING = "Cerrando la conexion\n";
constexpr size_t KIB = 1024;
constexpr size_t MIB = 1024 * KIB;
// Larger than anything the client and the two sockets can hold ahead of the server's reads
// once the server's receive buffer is small.
constexpr size_t CHANGING_FILE_SIZE = 32 * MIB;
constexpr int LONG_WAIT_MS = 120000;

// Returns size bytes of reproducible noise.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// What the client sent for one file command: the answer's size, the data blocks behind it and
// whatever follows the last complete data block.
struct UploadWire {
    bool answered = false;
    int32_t announced = -1;
    std::vector<int32_t> blocks;
    std::string content;
    std::string rest;
};

// Returns the big-endian length of the header that starts at offset.
int32_t length_at(const std::string& wire, size_t offset) {
    return get_be32(reinterpret_cast<const unsigned char*>(wire.data()) + offset + 1);
}

// Splits wire into the answer {OP_SEND_FILE, S} and the OP_DATA blocks that follow it, up to the
// first message that is not a complete data block.
UploadWire split_upload(const std::string& wire) {
    UploadWire upload;
    if (wire.size() < HEADER_SIZE || wire[0] != OP_SEND_FILE) {
        upload.rest = wire;
        return upload;
    }
    upload.answered = true;
    upload.announced = length_at(wire, 0);
    size_t at = HEADER_SIZE;
    while (wire.size() - at >= HEADER_SIZE && wire[at] == OP_DATA) {
        int32_t length = length_at(wire, at);
        if (length < 0 || wire.size() - at - HEADER_SIZE < static_cast<size_t>(length))
            break;
        upload.blocks.push_back(length);
        upload.content.append(wire, at + HEADER_SIZE, static_cast<size_t>(length));
        at += HEADER_SIZE + static_cast<size_t>(length);
    }
    upload.rest = wire.substr(at);
    return upload;
}

// Succeeds when every block holds DATA_BLOCK_SIZE bytes but the last, which holds 1 to
// DATA_BLOCK_SIZE.
testing::AssertionResult full_blocks_but_last(const std::vector<int32_t>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        bool last = i + 1 == blocks.size();
        if (blocks[i] > DATA_BLOCK_SIZE || blocks[i] < 1 || (!last && blocks[i] != DATA_BLOCK_SIZE))
            return testing::AssertionFailure()
                   << "block " << i << " of " << blocks.size() << " holds " << blocks[i];
    }
    return testing::AssertionSuccess();
}

// Succeeds when upload is the answer for content followed by exactly content in full blocks.
testing::AssertionResult sends_exactly(const UploadWire& upload, const std::string& content) {
    if (!upload.answered)
        return testing::AssertionFailure() << "no answer header";
    if (upload.announced != static_cast<int32_t>(content.size()))
        return testing::AssertionFailure()
               << "announced " << upload.announced << ", file has " << content.size();
    if (upload.content.size() != content.size())
        return testing::AssertionFailure() << "sent " << upload.content.size() << " bytes";
    if (upload.content != content)
        return testing::AssertionFailure() << "the blocks differ from the file";
    return full_blocks_but_last(upload.blocks);
}

// Keeps the server's receive window small, so that a client sending a large file soon waits
// for the server to read.
void limit_receive_buffer(const ScriptedServer& server) {
    int size = 64 * KIB;
    setsockopt(server.connection(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Creates path as a file of size bytes that occupies (almost) no space. Returns false when the
// file system does not allow it.
bool make_sparse_file(const std::string& path, off_t size) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0)
        return false;
    bool sized = ftruncate(file, size) == 0;
    close(file);
    return sized;
}

class UploadTest : public testing::Test {
  protected:
    // Starts the client in the scratch directory and accepts its connection.
    void start() {
        client_ = std::make_unique<ClientProcess>(
            server_args(server_), ClientOptions{.working_directory = scratch_.path()});
        ASSERT_TRUE(server_.accept());
    }
    // Sends the command that asks for the file name.
    void send_file_command(const std::string& name) {
        server_.send_message(OP_SEND_FILE, static_cast<int32_t>(name.size()), name);
    }
    // Sends the close command and returns everything the client sends until it closes.
    std::string close_and_collect() {
        server_.send(header_bytes(OP_CLOSE, 0));
        server_.receive_until_closed(LONG_WAIT_MS);
        return server_.received();
    }
    // Closes the session and checks that the client sent one upload of exactly content, then
    // ended with status 0, printing only the closing notice.
    void expect_upload_of(const std::string& content) {
        UploadWire upload = split_upload(close_and_collect());
        EXPECT_TRUE(sends_exactly(upload, content));
        EXPECT_EQ(upload.rest, "");
        ClientResult result = client_->wait(LONG_WAIT_MS);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, CLOSING);
        EXPECT_EQ(result.err, "");
    }

    ScratchFolder scratch_;
    ScriptedServer server_;
    std::unique_ptr<ClientProcess> client_;
};

class UploadSizeTest : public UploadTest, public testing::WithParamInterface<size_t> {};

TEST_P(UploadSizeTest, SendsExactlyTheAnnouncedSizeInFullBlocks) {
    std::string content = random_bytes(GetParam(), static_cast<unsigned>(GetParam()));
    write_file(scratch_ / "trabajo.bin", content);
    ASSERT_NO_FATAL_FAILURE(start());
    send_file_command("trabajo.bin");
    expect_upload_of(content);
}

// Sizes around one block, around one batch of the client's reads (1 MiB) and around 128 KiB, a
// few batches, and a few MB.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         testing::Values(0, 1, 4095, 4096, 4097, 8192, 128 * KIB - 1, 128 * KIB,
                                         128 * KIB + 1, MIB - 1, MIB, MIB + 1, 2 * MIB,
                                         3 * MIB + 123));

TEST_F(UploadTest, ExampleExchangeOfFiveThousandBytesMatchesByteForByte) {
    std::string content = random_bytes(5000, 5000);
    write_file(scratch_ / "tarea.s", content);
    ASSERT_NO_FATAL_FAILURE(start());
    server_.send(std::string("\x03\x00\x00\x00\x07", 5) + "tarea.s");
    std::string expected = std::string("\x03\x00\x00\x13\x88", 5) +
                           std::string("\x09\x00\x00\x10\x00", 5) + content.substr(0, 4096) +
                           std::string("\x09\x00\x00\x03\x88", 5) + content.substr(4096);
    EXPECT_TRUE(close_and_collect() == expected);
    ClientResult result = client_->wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, CLOSING);
}

TEST_F(UploadTest, TwoUploadsInOneSessionThenCloseEndWithStatusZero) {
    std::string first = random_bytes(5000, 1);
    std::string second = random_bytes(70000, 2);
    write_file(scratch_ / "uno.txt", first);
    write_file(scratch_ / "entrega/dos.bin", second);
    ASSERT_NO_FATAL_FAILURE(start());
    send_file_command("uno.txt");
    send_file_command("entrega/dos.bin");
    UploadWire one = split_upload(close_and_collect());
    UploadWire two = split_upload(one.rest);
    EXPECT_TRUE(sends_exactly(one, first));
    EXPECT_TRUE(sends_exactly(two, second));
    EXPECT_EQ(two.rest, "");
    ClientResult result = client_->wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, CLOSING);
    EXPECT_EQ(result.err, "");
}

struct NameCase {
    const char* label;
    std::string payload;
    std::vector<size_t> pieces; // sizes of the parts sent apart; empty: all at once
};

void PrintTo(const NameCase& name, std::ostream* out) {
    *out << name.label;
}

class UploadNameTest : public UploadTest, public testing::WithParamInterface<NameCase> {};

TEST_P(UploadNameTest, OpensTheNamedFileRelativeToTheWorkingDirectory) {
    const NameCase& name = GetParam();
    std::string content = random_bytes(6000, 6);
    write_file(scratch_ / "entrega/datos.txt", content);
    ASSERT_NO_FATAL_FAILURE(start());
    if (name.pieces.empty()) {
        send_file_command(name.payload);
    } else {
        server_.send(header_bytes(OP_SEND_FILE, static_cast<int32_t>(name.payload.size())));
        size_t at = 0;
        for (size_t piece : name.pieces) {
            usleep(50000);
            server_.send(name.payload.substr(at, piece));
            at += piece;
        }
    }
    expect_upload_of(content);
}

const std::string NAME_WITH_NUL("entrega/datos.txt\0basura", 24);

INSTANTIATE_TEST_SUITE_P(
    Names, UploadNameTest,
    testing::Values(NameCase{"NulInside", NAME_WITH_NUL, {}},
                    NameCase{"LongestPayloadTheBufferHolds",
                             NAME_WITH_NUL + std::string(LINE_BUFFER_SIZE - 1 - 24, 'x'),
                             {}},
                    NameCase{"InSeveralPieces", "entrega/datos.txt", {1, 7, 3, 6}},
                    NameCase{"NulInsideInSeveralPieces", NAME_WITH_NUL, {10, 10, 4}}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

struct RefusalCase {
    const char* label;
    int32_t length;      // the command's length
    std::string payload; // what follows the command's header
    bool server_stops;   // the server ends its side after the payload
    std::string printed; // the client's standard output
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.label;
}

class UploadRefusalTest : public UploadTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UploadRefusalTest, PrintsTheNoticeSendsNothingAndEndsWithStatusOne) {
    const RefusalCase& refusal = GetParam();
    write_file(scratch_ / "datos.txt", "contenido");
    std::filesystem::create_directory(scratch_ / "carpeta");
    ASSERT_EQ(mkfifo((scratch_ / "tuberia").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    server_.send(header_bytes(OP_SEND_FILE, refusal.length) + refusal.payload);
    if (refusal.server_stops)
        shutdown(server_.connection(), SHUT_WR);
    EXPECT_TRUE(server_.client_closed());
    EXPECT_EQ(server_.received(), "");
    ClientResult result = client_->wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, refusal.printed);
    EXPECT_EQ(result.err, "");
}

const std::string CANCELLED = "\nEntrega cancelada.\n";
const std::string MISSING_WITH_NUL("falta.txt\0datos.txt", 19);

INSTANTIATE_TEST_SUITE_P(
    Refusals, UploadRefusalTest,
    testing::Values(
        RefusalCase{"MissingFile", 9, "falta.txt", false,
                    "\n\a\aNo se puede abrir el fichero falta.txt\n" + CANCELLED},
        RefusalCase{"MissingFileNamedBeforeANul", 19, MISSING_WITH_NUL, false,
                    "\n\a\aNo se puede abrir el fichero falta.txt\n" + CANCELLED},
        RefusalCase{"Directory", 7, "carpeta", false,
                    "Error irrecuperable al acceder al fichero carpeta\n"},
        RefusalCase{"Device", 9, "/dev/null", false,
                    "Error irrecuperable al acceder al fichero /dev/null\n"},
        // Opening a pipe that nobody writes to must not wait for a writer.
        RefusalCase{"NamedPipe", 7, "tuberia", false,
                    "Error irrecuperable al acceder al fichero tuberia\n"},
        RefusalCase{"LengthZero", 0, "", false, ""},
        RefusalCase{"LengthOfTheWholeBuffer", LINE_BUFFER_SIZE,
                    std::string("datos.txt\0", 10) + std::string(LINE_BUFFER_SIZE - 10, 'x'), false,
                    "\n\a\aNombre de fichero no valido (4100 bytes)\n" + CANCELLED},
        RefusalCase{"LargestLength", INT32_MAX, "datos.txt", false,
                    "\n\a\aNombre de fichero no valido (2147483647 bytes)\n" + CANCELLED},
        RefusalCase{"NegativeLength", -1, "datos.txt", false,
                    "\n\a\aNombre de fichero no valido (-1 bytes)\n" + CANCELLED},
        RefusalCase{"MostNegativeLength", INT32_MIN, "datos.txt", false,
                    "\n\a\aNombre de fichero no valido (-2147483648 bytes)\n" + CANCELLED},
        RefusalCase{"ConnectionEndsInsideTheName", 20, "datos.txt", true, ""}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

class UploadTooLargeTest : public UploadTest, public testing::WithParamInterface<off_t> {};

TEST_P(UploadTooLargeTest, FileThatTheLengthCannotAnnounceIsRefused) {
    if (!make_sparse_file((scratch_ / "grande.bin"), GetParam()))
        GTEST_SKIP() << "the file system holds no sparse file of " << GetParam() << " bytes";
    ASSERT_NO_FATAL_FAILURE(start());
    send_file_command("grande.bin");
    EXPECT_TRUE(server_.client_closed());
    EXPECT_EQ(server_.received(), "");
    ClientResult result = client_->wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "\n\a\aEl fichero grande.bin es demasiado grande para entregarlo\n" + CANCELLED);
}

// 2 GiB, and a size whose low 32 bits would announce 10 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadTooLargeTest,
                         testing::Values(off_t{1} << 31, (off_t{1} << 32) + 10));

TEST_F(UploadTest, FileJustUnderTwoGiBIsAnnounced) {
    if (!make_sparse_file((scratch_ / "grande.bin"), INT32_MAX))
        GTEST_SKIP() << "the file system holds no sparse file of 2 GiB";
    ASSERT_NO_FATAL_FAILURE(start());
    send_file_command("grande.bin");
    std::string first = server_.receive(2 * HEADER_SIZE + DATA_BLOCK_SIZE);
    EXPECT_EQ(first.substr(0, 2 * HEADER_SIZE),
              header_bytes(OP_SEND_FILE, INT32_MAX) + header_bytes(OP_DATA, DATA_BLOCK_SIZE));
    // The server gives up: the client's next send fails and ends the session, without a signal.
    server_.close_connection();
    ClientResult result = client_->wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

// An upload of a file far larger than the client reads at once and the connection holds.
class UploadChangingFileTest : public UploadTest {
  protected:
    // Starts the upload and waits until the answer and the first blocks arrived; the client then
    // waits on a full connection while the test changes the file.
    void start_upload() {
        original_ = random_bytes(CHANGING_FILE_SIZE, 32);
        path_ = write_file(scratch_ / "grande.bin", original_);
        ASSERT_NO_FATAL_FAILURE(start());
        limit_receive_buffer(server_);
        send_file_command("grande.bin");
        ASSERT_EQ(server_.receive(HEADER_SIZE + 2 * (HEADER_SIZE + DATA_BLOCK_SIZE)).size(),
                  HEADER_SIZE + 2 * (HEADER_SIZE + DATA_BLOCK_SIZE));
    }

    std::string original_;
    std::string path_;
};

class UploadShrinkingFileTest : public UploadChangingFileTest,
                                public testing::WithParamInterface<off_t> {};

TEST_P(UploadShrinkingFileTest, FileThatShrinksEndsTheSessionWithoutSendingTheAnnouncedSize) {
    ASSERT_NO_FATAL_FAILURE(start_upload());
    ASSERT_EQ(truncate(path_.c_str(), GetParam()), 0);
    server_.receive_until_closed(LONG_WAIT_MS);
    UploadWire upload = split_upload(server_.received());
    EXPECT_EQ(upload.announced, static_cast<int32_t>(CHANGING_FILE_SIZE));
    EXPECT_LT(upload.content.size(), CHANGING_FILE_SIZE);
    EXPECT_TRUE(upload.content == original_.substr(0, upload.content.size()));
    EXPECT_TRUE(full_blocks_but_last(upload.blocks));
    EXPECT_EQ(upload.rest, "");
    ClientResult result = client_->wait(LONG_WAIT_MS);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Error irrecuperable al acceder al fichero grande.bin\n");
}

// Emptied at once, and cut inside a block well past what the client has read.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadShrinkingFileTest,
                         testing::Values(off_t{0}, off_t{16 * MIB + 1000}));

TEST_F(UploadChangingFileTest, FileThatGrowsIsSentOnlyUpToItsAnnouncedSize) {
    ASSERT_NO_FATAL_FAILURE(start_upload());
    int file = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    std::string growth = random_bytes(MIB, 33);
    ASSERT_EQ(write(file, growth.data(), growth.size()), static_cast<ssize_t>(growth.size()));
    close(file);
    expect_upload_of(original_);
}

} // namespace
