#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

constexpr int WATCH_LIMIT = 6;

// Starts the daemon in a user namespace of its own whose inotify watch limit
// is WATCH_LIMIT, so that the limit is reached without touching the machine's.
class WatchingLimitTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TQ_TEST_DAEMON") != nullptr || std::getenv("TQ_TEST_DAEMON_WRAPPER") != nullptr) {
            GTEST_SKIP() << "the inotify watch limit concerns this build's own Linux daemon only";
        }
        fs::path wrapper = work_.path() / "limited";
        std::ofstream(wrapper) << "#!/bin/sh\n"
                               << "exec unshare --user --map-root-user sh -c "
                               << "'echo " << WATCH_LIMIT << " > /proc/sys/user/max_inotify_watches && exec \"$@\"' "
                               << "sh \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        environment_.set("TQ_TEST_DAEMON_WRAPPER", wrapper.string());
        daemon_ = std::make_unique<DaemonProcess>();
        client_ = std::make_unique<client::Client>(connect_client(*daemon_));
    }

    Result<client::QueryAnswer> query(const fs::path& root) { return client_->query_dirty(root.string()); }

    TempDir work_;
    ScopedEnvironment environment_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::unique_ptr<client::Client> client_;
};

TEST_F(WatchingLimitTest, RootsAreWarmedUpUntilEveryDirectoryHasItsWatch) {
    fs::path root = work_.path() / "repo";
    fs::create_directories(root / "spare");
    ASSERT_THAT(query(root), IsWarmingUp());
    ASSERT_THAT(query(root), IsDirtyPaths());

    // A root beyond the limit is refused, and takes none of the room.
    fs::path big = work_.path() / "big";
    for (int i = 0; i < WATCH_LIMIT; ++i) fs::create_directories(big / std::to_string(i));
    EXPECT_THAT(query(big), FailsWith("Failed to watch " + big.string() + ": OS file watch limit reached."));

    // root and spare hold two watches; a, b, c and d take the rest.
    fs::create_directories(root / "a" / "b" / "c" / "d" / "e");
    EXPECT_THAT(query(root), IsWarmingUp());
    EXPECT_THAT(query(root), IsWarmingUp());

    fs::remove(root / "spare");
    EXPECT_THAT(query(root), IsDirtyPaths());
    std::ofstream(root / "a" / "b" / "c" / "d" / "e" / "f") << "x";
    EXPECT_THAT(dirty_paths(*client_, root), testing::Contains("a/b/c/d/e/f"));
}

TEST_F(WatchingLimitTest, ADirectoryRefusedUnderOneRootLeavesAnotherAnswering) {
    fs::path root = work_.path() / "repo";
    fs::path other = work_.path() / "other";
    fs::create_directories(root);
    fs::create_directories(other);
    for (const auto& each : {root, other}) {
        ASSERT_THAT(query(each), IsWarmingUp());
        ASSERT_THAT(query(each), IsDirtyPaths());
    }

    // The two roots hold two watches; a, b, c and d take the rest.
    fs::create_directories(root / "a" / "b" / "c" / "d" / "e");
    EXPECT_THAT(query(root), IsWarmingUp());
    EXPECT_THAT(query(other), IsDirtyPaths());
    std::ofstream(other / "f") << "x";
    EXPECT_THAT(dirty_paths(*client_, other), testing::Contains("f"));
    EXPECT_THAT(query(root), IsWarmingUp());
}

}  // namespace
}  // namespace tq::test
