// A daemon with few descriptors and connections that never show the nonce:
// clients with the nonce are served at once, and directories made meanwhile
// are watched, never missed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "file_text.hpp"
#include "line_client.hpp"
#include "process_resources.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::IsSupersetOf;
using testing::UnorderedElementsAre;

// A daemon started with `limit` as its soft and hard limit on open files,
// so that it cannot raise it.
ProcessOptions with_open_file_limit(std::size_t limit) {
    ProcessOptions options;
    options.open_file_limit = limit;
    return options;
}

std::vector<std::unique_ptr<LineClient>> open_idle_connections(const DaemonProcess& daemon, int count) {
    std::vector<std::unique_ptr<LineClient>> idle;
    for (int i = 0; i < count; ++i) idle.push_back(std::make_unique<LineClient>(daemon.host(), daemon.port()));
    // Answered once the daemon has accepted every connection queued before.
    EXPECT_EQ(LineClient(daemon.host(), daemon.port()).request(ping_request(daemon.nonce())).kind,
              Reply::Kind::Line);
    return idle;
}

// What a query on a fresh connection is answered: the newest connection is
// never the one closed to make room, however few the daemon can hold.
struct QueryAnswer {
    bool is_warming_up = false;
    std::vector<std::string> dirty;
};

QueryAnswer query(const DaemonProcess& daemon, const fs::path& root) {
    const Reply reply = LineClient(daemon.host(), daemon.port()).request(query_request(daemon.nonce(), root.string()));
    EXPECT_EQ(reply.kind, Reply::Kind::Line) << reply.text;
    if (reply.text == WARMING_UP_LINE) return {true, {}};
    const nlohmann::json answer = nlohmann::json::parse(reply.text, nullptr, false);
    EXPECT_TRUE(answer.contains("DirtyPaths")) << reply.text;
    if (!answer.contains("DirtyPaths")) return {};
    return {false, answer["DirtyPaths"].get<std::vector<std::string>>()};
}

struct DescriptorCase {
    std::string name;
    std::size_t limit;
    int idle_connections;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class FaultDescriptorTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(FaultDescriptorTest, NewDirectoriesBesideIdleConnectionsAreNeverMissed) {
    const DescriptorCase& c = GetParam();
    raise_open_file_limit(c.idle_connections + 200);
    TempDir work;
    const fs::path root = work.path() / "root";
    fs::create_directories(root);
    DaemonProcess daemon({}, with_open_file_limit(c.limit));
    ASSERT_TRUE(query(daemon, root).is_warming_up);

    auto idle = open_idle_connections(daemon, c.idle_connections);
    fs::create_directories(root / "x" / "y");
    append_text(root / "x" / "y" / "f");
    // While they are open the daemon may say it cannot vouch, never leave
    // the new tree out.
    for (int i = 0; i < 5; ++i) {
        const QueryAnswer answer = query(daemon, root);
        if (!answer.is_warming_up) {
            EXPECT_THAT(answer.dirty, IsSupersetOf({"x", "x/y", "x/y/f"}));
        }
    }

    idle.clear();
    const auto deadline = Clock::now() + 10s;
    QueryAnswer answer = query(daemon, root);
    while (answer.is_warming_up && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        answer = query(daemon, root);
    }
    ASSERT_FALSE(answer.is_warming_up);
    EXPECT_THAT(answer.dirty, UnorderedElementsAre("x", "x/y", "x/y/f"));
    // Watched: a later change inside is seen.
    append_text(root / "x" / "y" / "g");
    EXPECT_THAT(query(daemon, root).dirty, UnorderedElementsAre("x", "x/y", "x/y/f", "x/y/g"));
    EXPECT_EQ(daemon.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, FaultDescriptorTest,
                         testing::Values(DescriptorCase{"limit_64", 64, 40},
                                         DescriptorCase{"limit_1024", 1024, 1100}),
                         [](const auto& info) { return info.param.name; });

// Far more idle connections than the daemon has descriptors: the oldest are
// closed to make room, and a client with the nonce is answered long before
// any idle connection's own deadline would have freed one.
TEST(FaultIdleConnectionTest, ClientWithTheNonceIsServedBesideThousandsOfIdleConnections) {
    constexpr int IDLE = 3000;
    raise_open_file_limit(IDLE + 200);
    TempDir work;
    const fs::path root = work.path() / "root";
    fs::create_directories(root);
    DaemonProcess daemon({}, with_open_file_limit(1024));
    auto idle = open_idle_connections(daemon, IDLE);

    const auto started = Clock::now();
    LineClient client(daemon.host(), daemon.port());
    EXPECT_EQ(client.request(ping_request(daemon.nonce())), Reply::line(pong_line(daemon.pid(), 0)));
    EXPECT_EQ(client.request(query_request(daemon.nonce(), root.string())), Reply::line(WARMING_UP_LINE));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("fault: beside %d idle connections a Ping and a QueryDirty took %.3f s\n", IDLE, seconds);
    // An idle connection's own deadline is ten seconds.
    EXPECT_LT(seconds, 5.0);
    // Served while the newest idle connections were still held open.
    EXPECT_EQ(idle.back()->read_line(0ms).kind, Reply::Kind::TimedOut);
    EXPECT_EQ(daemon.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
