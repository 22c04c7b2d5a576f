// A daemon with few descriptors and connections that never show the nonce:
// clients with the nonce are served at once, and directories made meanwhile
// are watched, never missed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "file_text.hpp"
#include "idle_connections.hpp"
#include "line_client.hpp"
#include "listen_queue.hpp"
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

// The descriptors a daemon keeps free of connections: as many as its
// watcher's walk holds open at once, and as many again for connections
// closed to make room that still hold theirs while it accepts more.
constexpr std::size_t DESCRIPTORS_KEPT_FREE = 16;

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
    // Watching, with no connection held: its own descriptors leave those it
    // keeps free and room for a connection. Were they more, the connections
    // it still served would take the last of them.
    EXPECT_GT(c.limit - open_descriptor_count(daemon.pid()), DESCRIPTORS_KEPT_FREE);

    IdleConnections idle(daemon.host(), daemon.port());
    ASSERT_TRUE(idle.open(c.idle_connections));
    // Answered once the daemon has accepted every connection queued before.
    EXPECT_EQ(LineClient(daemon.host(), daemon.port()).request(ping_request(daemon.nonce())).kind,
              Reply::Kind::Line);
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

    idle.close_all();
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
// any idle connection's own deadline would have freed one. The connections
// come in batches, each taken by the daemon before the next is opened: a
// burst beyond the listener's queue would leave connects waiting for the
// kernel's retransmissions, and by the time they all got in, the deadlines
// of the first would have made the room a daemon without its cap lacks.
TEST(FaultIdleConnectionTest, ClientWithTheNonceIsServedBesideThousandsOfIdleConnections) {
    constexpr std::size_t IDLE = 3000;
    constexpr std::size_t BATCH = 100;
    constexpr std::size_t DAEMON_OPEN_FILE_LIMIT = 1024;
    constexpr auto IDLE_CONNECTION_DEADLINE = 10s;
    constexpr auto REQUEST_BOUND = 5s;
    static_assert(IDLE > 2 * DAEMON_OPEN_FILE_LIMIT);
    // Throws, failing the test, when this process's hard limit is too low
    // for them all.
    raise_open_file_limit(IDLE + 200);
    ASSERT_GT(listen_queue_ceiling(), BATCH) << "net.core.somaxconn is below a batch";
    TempDir work;
    const fs::path root = work.path() / "root";
    fs::create_directories(root);
    DaemonProcess daemon({}, with_open_file_limit(DAEMON_OPEN_FILE_LIMIT));

    const auto first_connected = Clock::now();
    IdleConnections idle(daemon.host(), daemon.port());
    while (idle.size() < IDLE) {
        ASSERT_TRUE(idle.open(BATCH));
        const auto until = Clock::now() + REQUEST_BOUND;
        std::size_t waiting = listen_queue_length(daemon.port());
        while (waiting > 0 && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            waiting = listen_queue_length(daemon.port());
        }
        ASSERT_EQ(waiting, 0u) << "the daemon stopped accepting with " << idle.size() << " idle connections opened";
    }
    const auto started = Clock::now();
    // A batch the daemon could not take would have been waited for while
    // the first idle connections still stood: their own deadlines, not the
    // daemon's cap, would otherwise have made the room.
    ASSERT_LT(started - first_connected, IDLE_CONNECTION_DEADLINE - REQUEST_BOUND)
        << "the idle connections were opened too slowly to tell whether the daemon caps them";

    LineClient client(daemon.host(), daemon.port());
    EXPECT_EQ(client.request(ping_request(daemon.nonce())), Reply::line(pong_line(daemon.pid(), 0)));
    EXPECT_EQ(client.request(query_request(daemon.nonce(), root.string())), Reply::line(WARMING_UP_LINE));
    const auto answered_after = Clock::now() - started;
    std::printf("fault: %zu idle connections opened in %.3f s; beside them a Ping and a QueryDirty took %.3f s\n", IDLE,
                std::chrono::duration<double>(started - first_connected).count(),
                std::chrono::duration<double>(answered_after).count());
    EXPECT_LT(answered_after, REQUEST_BOUND);
    // The daemon closed the oldest to make room, and served the client while
    // the newest were still held open.
    EXPECT_TRUE(idle.is_closed_by_daemon(0));
    EXPECT_FALSE(idle.is_closed_by_daemon(IDLE - 1));
    EXPECT_EQ(daemon.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
