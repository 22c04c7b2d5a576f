#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServingConcurrencyTest : public testing::Test {
protected:
    LineClient connect() { return LineClient(daemon_.host(), daemon_.port()); }
    std::string ping() { return ping_request(daemon_.nonce()); }

    DaemonProcess daemon_;
};

// Many clients at once, all connected together, each with several requests
// of every kind; each answer is checked against what that client asked.
TEST_F(ServingConcurrencyTest, ManyClientsAreAllAnsweredCorrectly) {
    constexpr int THREADS = 10;
    constexpr int CLIENTS_PER_THREAD = 25;
    constexpr int ROUNDS = 4;
    TempDir work;
    const std::string shared_root = (work.path() / "shared").string();
    fs::create_directory(shared_root);
    const std::string missing = (work.path() / "missing").string();
    const std::string missing_error =
        error_line("Failed to watch " + missing + ": Input watch path is neither a file nor a directory.");

    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string own_root = (work.path() / ("own" + std::to_string(t))).string();
            fs::create_directory(own_root);
            std::vector<std::unique_ptr<LineClient>> clients;
            for (int c = 0; c < CLIENTS_PER_THREAD; ++c) clients.push_back(std::make_unique<LineClient>(daemon_.host(), daemon_.port()));
            for (int round = 0; round < ROUNDS; ++round) {
                // Every client sends before any reads, so all are in flight together.
                for (auto& client : clients) {
                    client->send(ping() + "\n" + query_request(daemon_.nonce(), shared_root) + "\n" +
                                 query_request(daemon_.nonce(), missing) + "\n" +
                                 query_request(daemon_.nonce(), own_root) + "\n" +
                                 prune_request(daemon_.nonce(), shared_root, {"x"}) + "\n");
                }
                for (auto& client : clients) {
                    const Reply pong = client->read_line();
                    const Reply shared = client->read_line();
                    const Reply failed = client->read_line();
                    const Reply own = client->read_line();
                    const Reply pruned = client->read_line();
                    const bool pong_ok = pong.kind == Reply::Kind::Line &&
                                         pong.text.rfind("{\"Pong\":{\"pid\":" + std::to_string(daemon_.pid()) + ",", 0) == 0;
                    auto warm_or_clean = [](const Reply& r) {
                        return r == Reply::line(WARMING_UP_LINE) || r == Reply::line(dirty_line({}));
                    };
                    const bool ok = pong_ok && warm_or_clean(shared) && failed == Reply::line(missing_error) &&
                                    warm_or_clean(own) && pruned == Reply::line(ACK_LINE);
                    if (!ok) ++wrong;
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), THREADS * CLIENTS_PER_THREAD * ROUNDS);

    // One record per root, whatever the races: the shared root and one per thread.
    EXPECT_EQ(connect().request(ping()), Reply::line(pong_line(daemon_.pid(), 1 + THREADS)));
    EXPECT_EQ(daemon_.stdout_text(), "");
    EXPECT_EQ(daemon_.stderr_text(), "");
}

// Clients that send nothing, half a line, or never read their answers hold
// only their own connections.
TEST_F(ServingConcurrencyTest, SlowAndSilentClientsDelayNobody) {
    LineClient silent = connect();
    LineClient partial = connect();
    ASSERT_TRUE(partial.send(ping().substr(0, 10)));
    // Long error answers, about as many bytes as the connection's budget
    // allows, so the daemon's writes to this client stall.
    LineClient unread = connect();
    constexpr int FLOOD_LINES = 300;
    const std::string flood_line = query_request(daemon_.nonce(), "/missing/" + std::string(3000, 'x')) + "\n";
    std::string flood;
    for (int i = 0; i < FLOOD_LINES; ++i) flood += flood_line;
    std::thread flooder([&] { unread.send(flood); });

    for (int i = 0; i < 20; ++i) {
        // Well inside the idle limit, so a daemon that waited on one of the
        // others would show here.
        EXPECT_EQ(connect().request(ping()).kind, Reply::Kind::Line);
    }
    EXPECT_EQ(connect().read_line(100ms).kind, Reply::Kind::TimedOut);

    // Drain the flood so its sender can finish.
    int drained = 0;
    while (drained < FLOOD_LINES && unread.read_line().kind == Reply::Kind::Line) ++drained;
    flooder.join();
    EXPECT_EQ(drained, FLOOD_LINES);
}

}  // namespace
}  // namespace tq::test
