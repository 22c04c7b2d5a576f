// A daemon killed outright leaves its discovery file behind; the next start
// must take its place, and clients must find the new daemon through it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client.hpp"
#include "daemon_process.hpp"
#include "line_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

TEST(FaultRestartTest, StartAfterKillReplacesTheStaleFileAndClientsReachTheNewDaemon) {
    TempDir work;
    const fs::path state = work.path() / "state";
    const fs::path repo = work.path() / "repo";
    fs::create_directory(repo);
    ProcessOptions options;
    options.environment["TQ_HOME"] = state.string();

    auto first = std::make_unique<DaemonProcess>(std::vector<std::string>{}, options);
    const PublishedEndpoint old = first->endpoint();
    ASSERT_EQ(LineClient(old.host, old.port).request(query_request(old.nonce, repo.string())),
              Reply::line(WARMING_UP_LINE));
    first->stop();
    ASSERT_TRUE(fs::exists(state / "daemon-endpoint.json")) << "a killed daemon leaves its file";

    // Meanwhile a client finds only the stale file, and says so.
    {
        auto stale = client::Client::connect_state_dir(state.string(), std::chrono::seconds(5));
        ASSERT_FALSE(stale);
        EXPECT_THAT(stale.error().message(), HasSubstr("stale discovery file"));
    }

    DaemonProcess second({}, options);
    EXPECT_NE(second.pid(), old.pid);
    EXPECT_NE(second.nonce(), old.nonce);
    EXPECT_EQ(fs::symlink_status(second.endpoint_file()).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(second.endpoint_file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1) << "only the discovery file";

    auto client = client::Client::connect_state_dir(state.string(), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().message();
    auto pong = client->ping();
    ASSERT_TRUE(pong) << pong.error().message();
    // A fresh daemon: nothing of the old one's state survives.
    EXPECT_EQ(*pong, (protocol::Pong{second.pid(), 0}));
    auto answer = client->query_dirty(repo.string());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(std::holds_alternative<protocol::WarmingUp>(*answer));

    // The old nonce admits nobody.
    EXPECT_EQ(LineClient(second.host(), second.port()).request(ping_request(old.nonce)),
              Reply::line(error_line("Invalid daemon authentication nonce")));
}

}  // namespace
}  // namespace tq::test
