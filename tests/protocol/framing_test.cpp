// The framing operations of both ends, over a socketpair.
#include "protocol/framing.h"
#include "protocol/io.h"
#include "support/messages.h"
#include "support/wire_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Two connected stream sockets: near is the side under test, far the peer.
class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
    // Tests with a table of cases call TearDown and SetUp by hand to give each case a fresh pair,
    // and the framework calls TearDown once more at the end. Marking closed ends -1, as close_far
    // does too, keeps a descriptor from being closed twice.
    void TearDown() override {
        for (int& fd : ends_)
            if (fd >= 0)
                close(fd);
        ends_[0] = ends_[1] = -1;
    }
    int near() const { return ends_[0]; }
    int far() const { return ends_[1]; }
    void close_far() {
        close(ends_[1]);
        ends_[1] = -1;
    }
    // Nothing reads the near end while this writes, so bytes must fit in the socket's buffer or
    // the test would hang here.
    void put(const std::string& bytes) {
        ASSERT_EQ(send_full(far(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Returns what the far end can read without waiting.
    std::string pending() {
        std::string all;
        char buffer[65536];
        // Ends after 100 ms of silence or at the end of the stream, so each call costs that 100 ms
        // while the near end stays open.
        while (poll_readable(far(), 100)) {
            ssize_t got = read(far(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            all.append(buffer, static_cast<size_t>(got));
        }
        return all;
    }
    // Runs send on the near end while the far end reads, then ends the near end's writing.
    // Returns all that the far end received.
    std::string captured(const std::function<void()>& send) {
        std::string received;
        // The reader has to run beside send: an upload larger than the socket's buffer would
        // otherwise block for ever with nobody emptying it.
        std::thread reader([&] {
            char buffer[65536];
            ssize_t got;
            while ((got = read(far(), buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<size_t>(got));
        });
        send();
        // Gives the reader its end of stream; without it, join would never return. The near end
        // can't write afterwards, so a test captures once for each pair.
        shutdown(near(), SHUT_WR);
        reader.join();
        return received;
    }
    // Returns the working storage of the uploads under test.
    static SendBatch* batch() {
        // Static, so a test can still inspect the gather list after the upload that used it has
        // returned.
        static SendBatch storage;
        return &storage;
    }
    static bool poll_readable(int fd, int timeout_ms) {
        struct pollfd waiting {
            fd, POLLIN, 0
        };
        // A hangup or an error also makes poll return 1; the read that follows in pending then
        // gets 0 or -1 and ends the loop.
        return poll(&waiting, 1, timeout_ms) == 1;
    }

  private:
    int ends_[2] = {-1, -1};
};

// Hands on content from where it lies and records the sizes asked of it; the call numbered
// failing (from 0) fails.
class RecordingSource final : public UploadSource {
  public:
    // Keeps a reference to content, which must outlive the source. The default SIZE_MAX is a call
    // number never reached, so no call fails.
    explicit RecordingSource(const std::string& content, size_t failing = SIZE_MAX)
        : content_(content), failing_(failing) {}
    const unsigned char* next(unsigned char*, size_t size) override {
        // Recorded before the failure is decided, so asked also holds the size of the call that
        // failed.
        asked.push_back(size);
        if (asked.size() - 1 == failing_)
            return nullptr;
        // The buffer offered by the caller is ignored and a pointer into content_ returned.
        // Nothing checks that size bytes remain: the caller must not ask for more than the content
        // holds.
        const char* at = content_.data() + offset_;
        offset_ += size;
        return reinterpret_cast<const unsigned char*>(at);
    }
    std::vector<size_t> asked;

  private:
    const std::string& content_;
    size_t failing_;
    size_t offset_ = 0;
};

} // namespace

TEST_F(FramingTest, HeaderSplitIntoSingleBytesIsReassembled) {
    std::thread sender([this] {
        // The explicit length 5 keeps the zero bytes, where a plain literal would end at the first
        // one. The last four bytes are the length, highest byte first: 0x1388 is 5000.
        for (char byte : std::string("\x03\x00\x00\x13\x88", 5)) {
            write(far(), &byte, 1);
            usleep(5000);
        }
    });
    MessageHeader header{};
    EXPECT_EQ(receive_header(near(), &header), HEADER_SIZE);
    sender.join();
    EXPECT_EQ(header_opcode(header), OP_SEND_FILE);
    EXPECT_EQ(header_length(header), 5000);
}

TEST_F(FramingTest, ConnectionEndingMidHeaderGivesMinusOne) {
    // With 0 bytes sent, the connection ends before the header starts; that too must give -1 and
    // not the 0 of a plain read.
    for (size_t sent : {0u, 1u, 4u}) {
        TearDown();
        SetUp();
        put(std::string("\x06\x00\x00\x00\x00", sent));
        close_far();
        MessageHeader header{};
        EXPECT_EQ(receive_header(near(), &header), -1) << sent << " bytes before the end";
    }
}

TEST_F(FramingTest, SendHeaderWritesTheFiveBytes) {
    EXPECT_EQ(send_header(near(), make_header(OP_IDENTIFIER, 5)), HEADER_SIZE);
    EXPECT_EQ(pending(), std::string("\x04\x00\x00\x00\x05", 5));
}

TEST_F(FramingTest, SendMessageWritesHeaderAndPayloadTogether) {
    // The result counts the payload alone, 5, though 10 bytes travel.
    EXPECT_EQ(send_message(near(), make_header(OP_IDENTIFIER, 5), "20417", 5), 5);
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // joined, \x05 would swallow 20417.
    EXPECT_EQ(pending(), std::string("\x04\x00\x00\x00\x05"
                                     "20417",
                                     10));
}

TEST_F(FramingTest, SendPayloadWritesTheHeaderThatAnnouncesIt) {
    struct Case {
        unsigned char opcode;
        std::string payload;
    };
    // The payload with a zero byte inside shows that the length comes from the string's size, 3,
    // and not from a terminator, which would give 1. The one of 1 << 20 bytes needs the reader
    // thread of captured to get through.
    const Case cases[] = {
        {OP_DATA, ""},
        {OP_DATA, "Bienvenido\n"},
        {OP_SEND_FILE, "tarea.s"},
        {OP_IDENTIFIER, std::string("a\0b", 3)},
        {OP_DATA, std::string(1 << 20, 'q')},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        std::string received = captured(
            [&] { EXPECT_EQ(send_payload(near(), c.opcode, c.payload), 0) << c.payload.size(); });
        EXPECT_EQ(received, message(c.opcode, c.payload)) << c.payload.size();
    }
}

TEST_F(FramingTest, WritingToAGonePeerFailsWithoutASignal) {
    // With the signal's default action, the process would die here if the write raised it.
    signal(SIGPIPE, SIG_DFL);
    // From here each write on the near end meets a closed peer, so every sending operation must
    // report -1 by its return value.
    close_far();
    EXPECT_EQ(send_header(near(), make_header(OP_READ_LINE, 0)), -1);
    EXPECT_EQ(send_payload(near(), OP_DATA, "abc"), -1);
    EXPECT_EQ(offer_text(near(), "abc"), -1);
    const std::string content = "abc";
    RecordingSource source(content);
    EXPECT_EQ(send_blocks(near(), 3, &source, batch()), -1);
}

TEST_F(FramingTest, AskGathersTheAnswerInPieces) {
    // ask waits for its answer, so the client needs a thread of its own.
    std::thread client([this] {
        char request[HEADER_SIZE];
        read_full(far(), request, HEADER_SIZE);
        EXPECT_EQ(std::string(request, HEADER_SIZE), header_bytes(OP_READ_LINE, 0));
        // Header and text make 16 bytes, sent as five pieces of 3 and one of 1. The first piece
        // ends inside the header and the second holds its last two bytes and the first letter, so
        // both parts have to be gathered from several reads.
        std::string answer = message(OP_READ_LINE, "hola, mundo");
        for (size_t at = 0; at < answer.size(); at += 3)
            write(far(), answer.data() + at, std::min<size_t>(3, answer.size() - at));
    });
    char buffer[64];
    Answer answer = ask(Peer{near()}, OP_READ_LINE, AnswerOpcode::SAME, buffer, sizeof buffer);
    client.join();
    EXPECT_EQ(answer.kind, AnswerKind::LINE);
    ASSERT_EQ(answer.length, 11);
    EXPECT_EQ(std::string(buffer, 11), "hola, mundo");
}

TEST_F(FramingTest, AskTellsALineTheEndOfInputAMalformedAnswerAndAFailureApart) {
    struct Case {
        const char* name;
        unsigned char question;
        AnswerOpcode allowed;
        std::string answer; // what the client sends, after which it hangs up
        AnswerKind kind;
        std::string line;
        std::string left; // what stays unread on the connection
    };
    // The buffer below has 16 bytes, so a length of 16 is a line and 17 is malformed. Of the
    // negative lengths only -1 means the end of input; -2 and INT32_MIN are malformed. After a
    // malformed header the bytes behind it stay unread, as the "abc" in left shows.
    const Case cases[] = {
        {"a line", OP_IDENTIFIER, AnswerOpcode::SAME, message(OP_IDENTIFIER, "20417") + "+",
         AnswerKind::LINE, "20417", "+"},
        {"an empty line", OP_READ_LINE, AnswerOpcode::SAME, message(OP_READ_LINE), AnswerKind::LINE,
         "", ""},
        {"a line that fills the buffer", OP_READ_LINE, AnswerOpcode::SAME,
         message(OP_READ_LINE, std::string(16, 'x')), AnswerKind::LINE, std::string(16, 'x'), ""},
        {"any opcode, when any is allowed", OP_READ_LINE, AnswerOpcode::ANY,
         message(OP_IDENTIFIER, "ok"), AnswerKind::LINE, "ok", ""},
        {"the end of input", OP_READ_LINE, AnswerOpcode::ANY, header_bytes(OP_READ_LINE, -1) + "+",
         AnswerKind::END_OF_INPUT, "", "+"},
        {"the end of input to another question", OP_PASSWORD, AnswerOpcode::SAME,
         header_bytes(OP_PASSWORD, -1), AnswerKind::END_OF_INPUT, "", ""},
        {"another opcode", OP_PASSWORD, AnswerOpcode::SAME, message(OP_SET_PASSWORD, "abc"),
         AnswerKind::MALFORMED, "", "abc"},
        {"a length past the buffer", OP_READ_LINE, AnswerOpcode::ANY,
         header_bytes(OP_READ_LINE, 17) + "abc", AnswerKind::MALFORMED, "", "abc"},
        {"the largest length", OP_READ_LINE, AnswerOpcode::ANY,
         header_bytes(OP_READ_LINE, INT32_MAX), AnswerKind::MALFORMED, "", ""},
        {"a length below -1", OP_READ_LINE, AnswerOpcode::ANY, header_bytes(OP_READ_LINE, -2),
         AnswerKind::MALFORMED, "", ""},
        {"the smallest length", OP_IDENTIFIER, AnswerOpcode::SAME,
         header_bytes(OP_IDENTIFIER, INT32_MIN), AnswerKind::MALFORMED, "", ""},
        {"no answer", OP_READ_LINE, AnswerOpcode::ANY, "", AnswerKind::FAILED, "", ""},
        {"a header cut short", OP_READ_LINE, AnswerOpcode::ANY,
         header_bytes(OP_READ_LINE, 3).substr(0, 4), AnswerKind::FAILED, "", ""},
        {"a line cut short", OP_READ_LINE, AnswerOpcode::ANY,
         header_bytes(OP_READ_LINE, 10) + "abc", AnswerKind::FAILED, "", ""},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // The answer waits in the socket before the question is asked, so this test needs no
        // client thread.
        put(c.answer);
        // Ends only the far side's writing. The question can still reach it, and a read on the
        // near end returns 0 instead of waiting once the answer is used up.
        shutdown(far(), SHUT_WR);
        char buffer[16];
        Answer answer = ask(Peer{near()}, c.question, c.allowed, buffer, sizeof buffer);
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        // A negative length cast to size_t would ask for an enormous string, hence the floor of 0.
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(answer.length, 0))), c.line)
            << c.name;
        // The question is a header of length 0, and it must have gone out whatever the answer
        // turned out to be.
        EXPECT_EQ(pending(), header_bytes(c.question, 0)) << c.name << ": the question";
        std::string left(64, '\0');
        ssize_t got = read(near(), left.data(), left.size());
        left.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(left, c.left) << c.name << ": nothing read past the answer";
    }
}

TEST_F(FramingTest, AskFailsWhenTheQuestionCannotBeSent) {
    signal(SIGPIPE, SIG_DFL);
    close_far();
    char buffer[16];
    EXPECT_EQ(ask(Peer{near()}, OP_READ_LINE, AnswerOpcode::ANY, buffer, sizeof buffer).kind,
              AnswerKind::FAILED);
}

TEST_F(FramingTest, TheEndOfInputIsTheHeaderAlone) {
    // Produces the same header that ask reports as END_OF_INPUT: length -1 with no payload behind
    // it.
    EXPECT_EQ(send_end_of_input(near()), 0);
    EXPECT_EQ(pending(), header_bytes(OP_READ_LINE, -1));
}

TEST_F(FramingTest, OfferTextSendsTheWholeMessageWithoutWaiting) {
    EXPECT_EQ(offer_text(near(), "ocupado\n"), 0);
    EXPECT_EQ(pending(), message(OP_DATA, "ocupado\n"));
    // A connection that takes nothing more refuses the text at once instead of waiting.
    fcntl(near(), F_SETFL, fcntl(near(), F_GETFL) | O_NONBLOCK);
    // The loops rely on O_NONBLOCK: a blocking write would wait for ever on a full socket that
    // nobody reads. Large pieces fill most of the room, then single bytes take what is left, so
    // that not even a short message fits.
    std::string filler(65536, 'f');
    for (size_t piece : {filler.size(), size_t{1}})
        while (write(near(), filler.data(), piece) > 0)
            ;
    EXPECT_EQ(offer_text(near(), "ocupado\n"), -1);
}

TEST_F(FramingTest, UploadsGoInBatchesOfBlocksWithTheClientsFraming) {
    struct Case {
        size_t size;
        std::vector<size_t> batches; // the sizes asked of the source, in order
    };
    // A source is asked for whole batches, not for blocks: DATA_BLOCK_SIZE + 1 is one request,
    // although it travels as two blocks. One byte past a batch costs a second request, of 1, and
    // an empty upload asks for nothing.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {DATA_BLOCK_SIZE, {DATA_BLOCK_SIZE}},
        {DATA_BLOCK_SIZE + 1, {DATA_BLOCK_SIZE + 1}},
        {SEND_BATCH_SIZE - 1, {SEND_BATCH_SIZE - 1}},
        {SEND_BATCH_SIZE, {SEND_BATCH_SIZE}},
        {SEND_BATCH_SIZE + 1, {SEND_BATCH_SIZE, 1}},
        {2 * SEND_BATCH_SIZE + 5000, {SEND_BATCH_SIZE, SEND_BATCH_SIZE, 5000}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        std::string content = sample_bytes(c.size, 2);
        RecordingSource source(content);
        std::string received = captured([&] {
            EXPECT_EQ(send_upload(near(), static_cast<int32_t>(c.size), &source, batch()), 0);
        });
        EXPECT_EQ(received, upload_messages(content)) << c.size;
        EXPECT_EQ(source.asked, c.batches) << c.size;
    }
}

// Hands every byte on to the socket as it is, and records how many had been sent at each flush.
class PassingLayer final : public ConnectionLayer {
  public:
    explicit PassingLayer(int fd) : fd_(fd) {}
    ssize_t receive(void* buffer, size_t size, short*) override {
        return recv(fd_, buffer, size, 0);
    }
    ssize_t send(const void* buffer, size_t size, short*) override {
        // The :: is needed because the member send hides the socket function of the same name.
        ssize_t sent = ::send(fd_, buffer, size, MSG_NOSIGNAL);
        // A failed send counts as 0; casting its -1 to size_t would spoil the total.
        sent_ += sent > 0 ? static_cast<size_t>(sent) : 0;
        return sent;
    }
    int flush(short*) override {
        // Nothing is held back here, so a flush only notes the running total. The list then shows
        // where in the stream each flush fell.
        flushed_at.push_back(sent_);
        return 0;
    }
    std::vector<size_t> flushed_at;

  private:
    int fd_;
    size_t sent_ = 0;
};

TEST_F(FramingTest, UploadsThroughALayerGoInSmallerBatchesWithTheSameFraming) {
    const size_t size = SEND_BATCH_SIZE + 5000;
    std::string content = sample_bytes(size, 5);
    RecordingSource source(content);
    PassingLayer layer(near());
    ASSERT_EQ(attach_layer(near(), &layer), 0);
    std::string received = captured(
        [&] { EXPECT_EQ(send_upload(near(), static_cast<int32_t>(size), &source, batch()), 0); });
    // The layer is a local object and the descriptor's number may be used again by a later socket,
    // so it is detached before either ends.
    attach_layer(near(), nullptr);
    EXPECT_EQ(received, upload_messages(content));
    // Expects as many full layer batches as fit in SEND_BATCH_SIZE, then the remaining 5000 bytes.
    // This holds while SEND_BATCH_SIZE is a multiple of LAYER_CONTENT_BATCH and that is at least
    // 5000.
    std::vector<size_t> batches(SEND_BATCH_SIZE / LAYER_CONTENT_BATCH, LAYER_CONTENT_BATCH);
    batches.push_back(5000);
    EXPECT_EQ(source.asked, batches);
    // The announcement is flushed alone; the batches stream on and are flushed once, at the end.
    EXPECT_EQ(layer.flushed_at, (std::vector<size_t>{HEADER_SIZE, received.size()}));
}

TEST_F(FramingTest, TheContentLeavesFromTheSourcesMemoryWithoutACopy) {
    // Exactly one batch, so the list left in batch() describes the whole content. Entry 2 * block
    // + 1 belongs to a block's content: for block 0, parts[1] must have advanced to content.data()
    // + DATA_BLOCK_SIZE, an address in the source that a list over copied bytes would not hold.
    std::string content = sample_bytes(SEND_BATCH_SIZE, 3);
    RecordingSource source(content);
    std::string received = captured([&] {
        EXPECT_EQ(send_blocks(near(), static_cast<int64_t>(content.size()), &source, batch()), 0);
    });
    // send_blocks sends no announcement, so the header that opens upload_messages is cut off.
    EXPECT_EQ(received, upload_messages(content).substr(HEADER_SIZE));
    // The gather list, used up as the bytes left, ends at each block's end in the source.
    for (int block = 0; block < SEND_BATCH_BLOCKS; ++block)
        EXPECT_EQ(static_cast<const char*>(batch()->parts[2 * block + 1].iov_base),
                  content.data() + static_cast<size_t>(block + 1) * DATA_BLOCK_SIZE)
            << block;
}

TEST_F(FramingTest, AFailingSourceEndsTheUploadWhereItFailed) {
    std::string content = sample_bytes(3 * SEND_BATCH_SIZE, 4);
    // Call 1 is the second one: the first batch is already on its way when the source fails, and
    // it can't be taken back.
    RecordingSource source(content, 1);
    std::string received = captured([&] {
        EXPECT_EQ(send_blocks(near(), static_cast<int64_t>(content.size()), &source, batch()), -1);
    });
    EXPECT_EQ(received, upload_messages(content.substr(0, SEND_BATCH_SIZE)).substr(HEADER_SIZE))
        << "the first batch alone";
    // Two requests for three batches of content: the failed one is recorded and no other follows
    // it.
    EXPECT_EQ(source.asked, (std::vector<size_t>{SEND_BATCH_SIZE, SEND_BATCH_SIZE}));
}

TEST_F(FramingTest, SendCloseSendsTheCommandAndCloses) {
    // send_close closes the descriptor it is given, so it gets a duplicate and near() stays for
    // TearDown to close.
    int connection = dup(near());
    send_close(Peer{connection});
    // F_GETFD fails on a number that is no longer open, which shows that the duplicate was closed.
    EXPECT_EQ(fcntl(connection, F_GETFD), -1);
    std::string got = pending();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], OP_CLOSE);
}

TEST(FramingRecordTest, EachMessageLeavesInOneWrite) {
    // On a record socket every write is one record, so one read shows what one write carried.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::string line(300, 'l');
    ASSERT_EQ(send_message(ends[0], make_header(OP_READ_LINE, 300), line.data(), line.size()), 300);
    ASSERT_EQ(send_payload(ends[0], OP_DATA, line.substr(0, 100)), 0);
    ASSERT_EQ(offer_text(ends[0], line.substr(0, 50)), 0);
    // Must be larger than the largest record, 305 bytes: what doesn't fit in a read of a record
    // socket is discarded.
    char record[1024];
    // The 5 bytes of header and 300 of text come as one record; had they been written apart, this
    // read would return 5. The next two follow the same sum: 5 + 100 and 5 + 50.
    EXPECT_EQ(recv(ends[1], record, sizeof record, 0), 305);
    EXPECT_EQ(recv(ends[1], record, sizeof record, 0), 105);
    EXPECT_EQ(recv(ends[1], record, sizeof record, 0), 55);
    close(ends[0]);
    close(ends[1]);
}
