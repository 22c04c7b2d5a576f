// Clients that try to hold the daemon's memory or its connections: bytes
// without a line feed, lines dribbled in just under their deadline, and
// answers never read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "process_resources.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t REQUEST_READ_LIMIT = 1'048'576;
const Reply MALFORMED = Reply::line(error_line("Malformed IPC JSON"));

class FaultHostileClientTest : public testing::Test {
protected:
    LineClient connect() { return LineClient(daemon_.host(), daemon_.port()); }
    Reply pong() { return Reply::line(pong_line(daemon_.pid(), 0)); }

    DaemonProcess daemon_;
};

// The whole budget in one line: the daemon takes it as the connection's last
// line, answers it, and closes.
TEST_F(FaultHostileClientTest, MegabyteWithoutALineFeedIsAnsweredAndTheConnectionClosed) {
    LineClient client = connect();
    ASSERT_TRUE(client.send(std::string(REQUEST_READ_LIMIT, 'x')));
    EXPECT_EQ(client.read_line(), MALFORMED);
    EXPECT_EQ(client.read_line(), Reply::closed());
    EXPECT_EQ(connect().request(ping_request(daemon_.nonce())), pong());
}

// Several clients streaming far more than the budget, never a line feed: each
// is cut off at the budget, the daemon holds no more than that for each, and
// everyone else is served meanwhile.
TEST_F(FaultHostileClientTest, EndlessLinesAreCutAtTheBudgetWhileOthersAreServed) {
    constexpr int FLOODERS = 8;
    constexpr std::size_t FLOOD_BYTES = 8 * REQUEST_READ_LIMIT;
    const std::size_t peak_before = peak_resident_kib(daemon_.pid());

    std::vector<std::unique_ptr<LineClient>> flooders;
    std::vector<std::thread> senders;
    for (int i = 0; i < FLOODERS; ++i) {
        flooders.push_back(std::make_unique<LineClient>(daemon_.host(), daemon_.port()));
        // Refused partway, once the daemon has closed: its bytes past the
        // budget are never read.
        senders.emplace_back([&client = *flooders.back()] { client.send(std::string(FLOOD_BYTES, 'y')); });
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(connect().request(ping_request(daemon_.nonce())), pong());
    for (auto& flooder : flooders) {
        // The answer to the cut line may be lost when the daemon's close
        // meets bytes it never read (a reset); the close itself never is.
        Reply reply = flooder->read_line();
        if (reply == MALFORMED) reply = flooder->read_line();
        EXPECT_EQ(reply.kind, Reply::Kind::Closed) << reply.text.size() << " bytes";
    }
    for (auto& sender : senders) sender.join();

    const std::size_t growth_kib = peak_resident_kib(daemon_.pid()) - peak_before;
    std::printf("fault: %d clients sending %zu MiB each without a line feed raised the daemon's peak by %zu KiB\n",
                FLOODERS, FLOOD_BYTES >> 20, growth_kib);
    // Two budgets a client (a line and the buffer it grew from) and room for
    // the allocator; taking the floods whole would need 64 MiB and more.
    EXPECT_LT(growth_kib, FLOODERS * 2 * (REQUEST_READ_LIMIT >> 10) + 16 * 1024);
    EXPECT_EQ(connect().request(ping_request(daemon_.nonce())), pong());
}

// Each line gets its own deadline: a line whose bytes come one at a time
// across most of it is answered, again and again on one connection, while a
// line dribbled past its deadline ends its connection however busily its
// bytes keep coming.
TEST_F(FaultHostileClientTest, DribbledLinesAreAnsweredUntilOneOutlastsItsDeadline) {
    const std::string line = ping_request(daemon_.nonce()) + "\n";
    auto one_byte_pieces = [](const std::string& text) {
        std::vector<std::string> pieces;
        for (char c : text) pieces.emplace_back(1, c);
        return pieces;
    };
    const std::chrono::milliseconds under_deadline_gap = 8500ms / static_cast<int>(line.size());

    std::thread slowest([&] {
        LineClient client = connect();
        const auto started = Clock::now();
        // At twice the pace, the line would take about 17 seconds.
        EXPECT_FALSE(client.send_in_pieces(one_byte_pieces(line), under_deadline_gap * 2)) << "never cut off";
        EXPECT_EQ(client.read_line(1s), Reply::closed());
        const auto lasted = Clock::now() - started;
        EXPECT_GE(lasted, 9500ms);
        EXPECT_LE(lasted, 13s);
    });

    LineClient client = connect();
    for (int i = 0; i < 2; ++i) {
        const auto started = Clock::now();
        ASSERT_TRUE(client.send_in_pieces(one_byte_pieces(line), under_deadline_gap)) << "line " << i;
        EXPECT_EQ(client.read_line(5s), pong()) << "line " << i << " took "
                                                 << std::chrono::duration<double>(Clock::now() - started).count() << " s";
    }
    slowest.join();
}

// Peers that ask for large answers and read none of them: once the
// sockets' buffers are full the daemon's writes stall, and each connection is
// let go when no byte could be written for ten seconds, its descriptor freed.
// (Empty lines without the nonce stall the same way, but their short answers
// take minutes to fill the buffers of a sanitizer build.) The bounds are
// generous: a loaded machine answers slowly, and what matters is that the
// connections go, then that their peers find them ended short.
TEST_F(FaultHostileClientTest, ClientsThatNeverReadTheirAnswersAreLetGo) {
    constexpr int SILENT_READERS = 3;
    constexpr int FILES = 2000;
    constexpr int REQUESTS = 60;
    TempDir work;
    const std::filesystem::path root = work.path() / "root";
    std::filesystem::create_directories(root);
    ASSERT_EQ(connect().request(query_request(daemon_.nonce(), root.string())), Reply::line(WARMING_UP_LINE));
    // Some 400 KB an answer.
    for (int i = 0; i < FILES; ++i) {
        std::ofstream(root / (std::to_string(i) + std::string(200, 'n')));
    }
    ASSERT_EQ(connect().request(query_request(daemon_.nonce(), root.string())).kind, Reply::Kind::Line);
    // The listener alone, once the daemon has closed the connections above.
    const auto wait_for_sockets = [&](auto is_done, std::chrono::seconds bound) {
        const auto until = Clock::now() + bound;
        std::size_t sockets = open_socket_count(daemon_.pid());
        while (!is_done(sockets) && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            sockets = open_socket_count(daemon_.pid());
        }
        return sockets;
    };
    ASSERT_EQ(wait_for_sockets([](std::size_t sockets) { return sockets == 1; }, 30s), 1u);

    std::string requests;
    for (int i = 0; i < REQUESTS; ++i) requests += query_request(daemon_.nonce(), root.string()) + "\n";
    std::vector<std::unique_ptr<LineClient>> readers;
    for (int i = 0; i < SILENT_READERS; ++i) {
        readers.push_back(std::make_unique<LineClient>(daemon_.host(), daemon_.port()));
        ASSERT_TRUE(readers.back()->send(requests));
    }
    const auto started = Clock::now();
    // Held first: the daemon has accepted them all.
    ASSERT_EQ(wait_for_sockets([](std::size_t sockets) { return sockets == 1 + SILENT_READERS; }, 30s),
              1u + SILENT_READERS);
    EXPECT_EQ(wait_for_sockets([](std::size_t sockets) { return sockets == 1; }, 90s), 1u)
        << "connections still held";
    std::printf("fault: %d clients that never read were let go after %.1f s\n", SILENT_READERS,
                std::chrono::duration<double>(Clock::now() - started).count());
    // What each peer finds when it reads at last: the answers that got
    // through, then the end of the connection, short of all it asked for.
    for (auto& reader : readers) {
        int answers = 0;
        Reply reply = reader->read_line();
        for (; reply.kind == Reply::Kind::Line; reply = reader->read_line()) ++answers;
        EXPECT_EQ(reply.kind, Reply::Kind::Closed);
        EXPECT_LT(answers, REQUESTS);
    }
    EXPECT_EQ(connect().request(ping_request(daemon_.nonce())), Reply::line(pong_line(daemon_.pid(), 1)));
}

}  // namespace
}  // namespace tq::test
