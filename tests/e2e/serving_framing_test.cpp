/*
 * Checks how the daemon turns a connection's bytes into requests: line ends, lines split or joined
 * across sends, end of stream, invalid UTF-8, the limit on bytes read and the idle timeout. The
 * tests mostly send Ping, whose reply is fixed while no root is watched, so a lost, extra or
 * reordered reply shows as a mismatch. Where the daemon should hang up, a last read expects the
 * close and so rules out further replies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "line_client.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// The total read from one connection, not the longest line: the budget tests reach it with many
// short lines and then expect a close.
constexpr std::size_t REQUEST_READ_LIMIT = 1'048'576;

class ServingFramingTest : public testing::Test {
protected:
    LineClient connect() { return LineClient(daemon_.host(), daemon_.port()); }
    std::string ping() { return ping_request(daemon_.nonce()); }
    Reply pong() { return Reply::line(pong_line(daemon_.pid(), 0)); }

    // A Ping request line padded with spaces (which the decoder skips) to
    // `size` bytes, LF included.
    std::string padded_ping(std::size_t size) {
        // The size less one must not be below the length of the Ping line, or resize would cut the
        // JSON instead of padding it. Callers pass at least 1000.
        std::string line = ping();
        line.resize(size - 1, ' ');
        return line + "\n";
    }

    DaemonProcess daemon_;
};

const Reply MALFORMED = Reply::line(error_line("Malformed IPC JSON"));
const Reply CLOSED = Reply::closed();

TEST_F(ServingFramingTest, TwoRequestsInOneSegmentAreAnsweredInOrder) {
    LineClient client = connect();
    ASSERT_TRUE(client.send(ping() + "\n" + "nonsense\n" + ping() + "\n"));
    EXPECT_EQ(client.read_line(), pong());
    EXPECT_EQ(client.read_line(), MALFORMED);
    EXPECT_EQ(client.read_line(), pong());
}

TEST_F(ServingFramingTest, RequestInPiecesIsOneRequest) {
    const std::string line = ping() + "\n";
    LineClient client = connect();
    ASSERT_TRUE(client.send_in_pieces({line.substr(0, 1), line.substr(1, 30), line.substr(31)}, 50ms));
    EXPECT_EQ(client.read_line(), pong());
    // Silence here shows that no piece was answered as a request of its own.
    EXPECT_EQ(client.read_line(200ms).kind, Reply::Kind::TimedOut);
}

TEST_F(ServingFramingTest, LineEndings) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Reply> replies;
    };
    const std::string request = ping();
    // A CR is accepted right before the LF and also earlier, where JSON counts it as white space.
    // A line holding nothing else is not skipped but answered as malformed, and the connection
    // goes on.
    for (const Case& c : std::vector<Case>{
             {"CrLf", request + "\r\n", {pong()}},
             {"EmptyLineKeepsTheConnection", "\n" + request + "\n", {MALFORMED, pong()}},
             {"BareCrLine", "\r\n", {MALFORMED}},
             {"CrInsideTheLine", request + "\r \n", {pong()}},
         }) {
        LineClient client = connect();
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        for (const Reply& expected : c.replies) EXPECT_EQ(client.read_line(), expected) << c.name;
        // The connection is still served.
        EXPECT_EQ(client.request(request), pong()) << c.name;
    }
}

TEST_F(ServingFramingTest, LastLineWithoutLfIsAnsweredAtEndOfStream) {
    for (const std::string& last : {ping(), ping() + "\r"}) {
        LineClient client = connect();
        ASSERT_TRUE(client.send(ping() + "\n" + last));
        client.half_close();
        EXPECT_EQ(client.read_line(), pong());
        EXPECT_EQ(client.read_line(), pong());
        EXPECT_EQ(client.read_line(), CLOSED);
    }
}

TEST_F(ServingFramingTest, HalfCloseAfterARequestStillGetsTheAnswer) {
    LineClient client = connect();
    ASSERT_TRUE(client.send(ping() + "\n"));
    client.half_close();
    EXPECT_EQ(client.read_line(), pong());
    EXPECT_EQ(client.read_line(), CLOSED);
}

TEST_F(ServingFramingTest, InvalidUtf8ClosesWithoutAnAnswer) {
    // 0xff never occurs in UTF-8, 0xc3 needs a continuation byte that "(" is not, and the last
    // sequence encodes a surrogate. The Ping sent after the bad line gets no answer.
    for (const std::string& bad : {std::string("\xff"), std::string("\xc3("), std::string("\xed\xa0\x80")}) {
        LineClient client = connect();
        ASSERT_TRUE(client.send(ping() + "\n" + request_line(daemon_.nonce(), "\"" + bad + "\"") + "\n" + ping() + "\n"));
        EXPECT_EQ(client.read_line(), pong());
        EXPECT_EQ(client.read_line(), CLOSED);
    }
    EXPECT_EQ(connect().request(ping()), pong());
}

TEST_F(ServingFramingTest, BudgetEndingAfterALfAnswersEveryLineThenCloses) {
    std::string bytes;
    std::size_t lines = 1;
    // Stopping here leaves 1000 to 1999 bytes for the final line, enough for a whole Ping. The
    // loop adds 1047 lines, or 1,047,000 bytes, and the final line takes the other 1576. The count
    // starts at 1 to include it and ends at 1048.
    for (; bytes.size() + 2000 <= REQUEST_READ_LIMIT; ++lines) bytes += padded_ping(1000);
    bytes += padded_ping(REQUEST_READ_LIMIT - bytes.size());
    ASSERT_EQ(bytes.size(), REQUEST_READ_LIMIT);

    LineClient client = connect();
    ASSERT_TRUE(client.send(bytes));
    for (std::size_t i = 0; i < lines; ++i) ASSERT_EQ(client.read_line(), pong()) << "line " << i;
    EXPECT_EQ(client.read_line(), CLOSED);
}

TEST_F(ServingFramingTest, BudgetEndingInsideALineAnswersItsPartAsTheLastLine) {
    struct Case {
        const char* name;
        std::string last_line;  // its first bytes fill the budget
        Reply last_reply;
    };
    // The cut falls after "\xc3" in the second case, splitting a UTF-8 sequence.
    const std::string prefix = request_line(daemon_.nonce(), "{\"QueryDirty\":{\"repo_root\":\"");
    for (const Case& c : {Case{"CutInsideJson", prefix + std::string(200, 'a') + "\"}}}\n", MALFORMED},
                          Case{"CutInsideUtf8", prefix + "\xc3\xa9" + "\"}}}\n", CLOSED}}) {
        // The budget covers the prefix and one more byte. In the first case that is an "a",
        // leaving unfinished JSON that is answered as malformed; in the second it is half a
        // character, which closes the connection unanswered.
        const std::size_t kept = prefix.size() + 1;
        std::string bytes;
        std::size_t lines = 1;
        for (; bytes.size() + 2000 + kept <= REQUEST_READ_LIMIT; ++lines) bytes += padded_ping(1000);
        bytes += padded_ping(REQUEST_READ_LIMIT - kept - bytes.size());
        bytes += c.last_line;
        ASSERT_EQ(bytes.substr(0, REQUEST_READ_LIMIT).back(), c.last_line[kept - 1]) << c.name;

        LineClient client = connect();
        ASSERT_TRUE(client.send(bytes)) << c.name;
        for (std::size_t i = 0; i < lines; ++i) ASSERT_EQ(client.read_line(), pong()) << c.name << " line " << i;
        EXPECT_EQ(client.read_line(), c.last_reply) << c.name;
        // When the close is itself the expected reply, the read above has already seen it.
        if (c.last_reply != CLOSED) {
            EXPECT_EQ(client.read_line(), CLOSED) << c.name;
        }
    }
}

TEST_F(ServingFramingTest, SilentClientIsClosedAfterTenSecondsWithNothingWritten) {
    LineClient silent = connect();
    LineClient partial = connect();
    ASSERT_TRUE(partial.send(ping().substr(0, 20)));
    // The clock starts after both clients connect, so the silent one has been idle a little longer
    // than measured; the 9 s bound allows for that.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.read_line(20s), CLOSED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(partial.read_line(5s), CLOSED);
}

TEST_F(ServingFramingTest, ClientWithinTheIdleLimitKeepsItsConnection) {
    LineClient client = connect();
    const auto start = std::chrono::steady_clock::now();
    // Pings at about 0, 3, 6, 9, 12 and finally 15 s outlast the ten-second limit, so it must run
    // from the last activity and not from the connect.
    while (std::chrono::steady_clock::now() - start < 13s) {
        ASSERT_EQ(client.request(ping()), pong());
        std::this_thread::sleep_for(3s);
    }
    EXPECT_EQ(client.request(ping()), pong());
}

}  // namespace
}  // namespace tq::test
