/*
 * Checks that the daemon stops watching a root that has not been queried for a set time, or whose
 * directory has been gone for one. Each test passes its bound through an environment variable, so
 * it calls start itself, and nothing may use client_ before that. It warms up two roots, keeps
 * querying one until Ping counts a single root, then queries the other, which must warm up as if
 * new.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::UnorderedElementsAre;

constexpr auto POLL_INTERVAL = 50ms;

ProcessOptions with_environment(const std::string& name, const std::string& value) {
    ProcessOptions options;
    options.environment[name] = value;
    return options;
}

class WatchingForgottenRootsTest : public testing::Test {
protected:
    void warm_up(const fs::path& root) {
        fs::create_directories(root);
        ASSERT_THAT(client_->query_dirty(root.string()), IsWarmingUp());
        ASSERT_THAT(client_->query_dirty(root.string()), IsDirtyPaths());
    }

    // A failed ping is recorded as a test failure and counted as 0, so a waiting caller keeps
    // polling until its deadline.
    std::uint64_t watched_roots() {
        auto pong = client_->ping();
        EXPECT_TRUE(pong) << pong.error().message();
        return pong ? pong->watched_repos : 0;
    }

    // Runs `between` and asks Ping until it counts `count` roots, within a
    // bound far beyond the daemon's own.
    bool wait_for_watched_roots(std::uint64_t count, const std::function<void()>& between) {
        const auto deadline = std::chrono::steady_clock::now() + 30s * daemon_time_scale();
        while (std::chrono::steady_clock::now() < deadline) {
            // Runs before each count, so the root queried here stays in use while the wait lasts.
            between();
            if (watched_roots() == count) return true;
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
        return false;
    }

    void start(ProcessOptions options) {
        daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{}, std::move(options));
        client_ = std::make_unique<client::Client>(connect_client(*daemon_));
    }

    TempDir work_;
    std::unique_ptr<DaemonProcess> daemon_;
    // Declared after daemon_ so that it is destroyed first, while the daemon still exists.
    std::unique_ptr<client::Client> client_;
};

// The inner root is never asked about, the outer one always: only the inner
// one is forgotten, and the outer one still reports everything below it.
TEST_F(WatchingForgottenRootsTest, ForgottenRootWarmsUpAgainThenReportsOnlyItsNewChanges) {
    // About two seconds, longer under a wrapper.
    start(with_environment("TQ_IDLE_ROOT_HOURS", std::to_string(0.0005 * daemon_time_scale())));
    const fs::path outer = work_.path() / "outer";
    const fs::path inner = outer / "inner";
    warm_up(outer);
    warm_up(inner);
    append_text(inner / "before");

    // Both roots are registered here, so the count has to fall from 2 to 1. The queries keep outer
    // from going idle as well.
    ASSERT_TRUE(wait_for_watched_roots(1, [&] { ASSERT_THAT(client_->query_dirty(outer.string()), IsDirtyPaths()); }));
    append_text(inner / "while-forgotten");
    // inner was created after outer had warmed up, so the directory itself is listed too. The
    // earlier queries took nothing off this list.
    EXPECT_THAT(dirty_paths(*client_, outer), UnorderedElementsAre("inner", "inner/before", "inner/while-forgotten"));

    EXPECT_THAT(client_->query_dirty(inner.string()), IsWarmingUp());
    append_text(inner / "after");
    // Neither before nor while-forgotten may appear: the warming-up answer started a new list for
    // inner.
    EXPECT_THAT(dirty_paths(*client_, inner), UnorderedElementsAre("after"));
    EXPECT_EQ(watched_roots(), 2u);
}

TEST_F(WatchingForgottenRootsTest, DeletedRootIsDroppedAfterTheBoundAndIsNewWhenItComesBack) {
    // Serves as the daemon's setting and as the least time the test accepts below.
    const auto lost_bound = 1s * daemon_time_scale();
    start(with_environment("TQ_TEST_LOST_ROOT_SECONDS", std::to_string(lost_bound.count())));
    const fs::path gone = work_.path() / "gone";
    const fs::path kept = work_.path() / "kept";
    warm_up(gone);
    warm_up(kept);
    append_text(gone / "before");

    // Taken before the removal, so the daemon cannot have noticed the loss any earlier. Taken
    // afterwards, a slow removal could make a correct drop look premature.
    const auto deleted_at = std::chrono::steady_clock::now();
    fs::remove_all(gone);
    // Queries of another root make the watcher look at every root.
    ASSERT_TRUE(wait_for_watched_roots(1, [&] { ASSERT_THAT(client_->query_dirty(kept.string()), IsDirtyPaths()); }));
    // Checks just the lower bound; the upper one is the deadline inside the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - deleted_at, lost_bound);

    // The same path comes back as a new directory, and the file recorded before the deletion must
    // not return with it.
    fs::create_directories(gone);
    EXPECT_THAT(client_->query_dirty(gone.string()), IsWarmingUp());
    append_text(gone / "after");
    EXPECT_THAT(dirty_paths(*client_, gone), UnorderedElementsAre("after"));
    EXPECT_THAT(dirty_paths(*client_, kept), testing::IsEmpty());
}

}  // namespace
}  // namespace tq::test
