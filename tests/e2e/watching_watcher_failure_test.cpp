#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;

// Every watcher of the daemon under test ends its thread with an error at an
// event about a file of this name.
constexpr const char* FAILING_NAME = "end-the-watcher";

ProcessOptions failing_at_name() {
    ProcessOptions options;
    options.environment["TQ_TEST_FAIL_WATCHER_AT"] = FAILING_NAME;
    return options;
}

class WatchingWatcherFailureTest : public testing::Test {
protected:
    void warm_up(const fs::path& root) {
        fs::create_directories(root);
        ASSERT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
        ASSERT_THAT(client_.query_dirty(root.string()), IsDirtyPaths());
    }

    // Writes a new file and asks, until an answer is DirtyPaths again, within
    // a bound far beyond the daemon's waits. An answer is WarmingUp until
    // then, and DirtyPaths with every file written since the last WarmingUp.
    void expect_dirty_paths_again(const fs::path& root) {
        std::set<std::string> since_warming_up;
        const auto deadline = std::chrono::steady_clock::now() + 30s * daemon_time_scale();
        for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            const std::string name = "after-" + std::to_string(round);
            append_text(root / name);
            since_warming_up.insert(name);
            auto answer = client_.query_dirty(root.string());
            ASSERT_TRUE(answer) << answer.error().message();
            if (std::holds_alternative<protocol::WarmingUp>(*answer)) {
                since_warming_up.clear();
                continue;
            }
            ASSERT_THAT(answer, IsDirtyPaths());
            const auto& paths = std::get<protocol::DirtyPaths>(*answer).paths;
            for (const auto& written : since_warming_up) EXPECT_THAT(paths, Contains(written));
            return;
        }
        FAIL() << "no DirtyPaths answer for " << root << " since its watcher ended";
    }

    TempDir work_;
    DaemonProcess daemon_{{}, failing_at_name()};
    client::Client client_ = connect_client(daemon_);
};

TEST_F(WatchingWatcherFailureTest, RootsWarmUpUntilANewWatcherWatchesThemAgain) {
    const fs::path root = work_.path() / "repo";
    warm_up(root);
    // Twice: the watcher put in place of the first is a real one, which ends
    // just the same.
    for (int failure = 0; failure < 2; ++failure) {
        SCOPED_TRACE("failure " + std::to_string(failure));
        append_text(root / "before");
        ASSERT_THAT(dirty_paths(client_, root), Contains("before"));
        auto before = client_.query_changes(root.string(), "");
        ASSERT_TRUE(before) << before.error().message();

        append_text(root / FAILING_NAME);
        EXPECT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
        // A root first asked for now waits for the new watcher as well.
        const fs::path new_root = work_.path() / ("new-" + std::to_string(failure));
        fs::create_directories(new_root);
        EXPECT_THAT(client_.query_dirty(new_root.string()), IsWarmingUp());
        expect_dirty_paths_again(root);
        expect_dirty_paths_again(new_root);

        // A clock from before the failure cannot vouch for what followed it.
        auto since_before = client_.query_changes(root.string(), before->clock);
        ASSERT_TRUE(since_before) << since_before.error().message();
        EXPECT_TRUE(since_before->fresh);
        append_text(root / "later");
        auto later = client_.query_changes(root.string(), since_before->clock);
        ASSERT_TRUE(later) << later.error().message();
        EXPECT_FALSE(later->fresh);
        EXPECT_THAT(later->paths, Contains("later"));
    }

    const fs::path other = work_.path() / "other";
    warm_up(other);
    append_text(other / "new");
    EXPECT_THAT(dirty_paths(client_, other), testing::ElementsAre("new"));
}

}  // namespace
}  // namespace tq::test
