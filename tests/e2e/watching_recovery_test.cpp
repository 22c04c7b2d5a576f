/*
 * Runs a real daemon and queries it through the client library, checking how a watched root
 * recovers once events were lost or its directory was removed or replaced. Each test first brings
 * its roots to DirtyPaths, disturbs them, then expects one WarmingUp before DirtyPaths returns. An
 * answer of WarmingUp uses up that state, so the order and number of queries are part of what is
 * checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "inotify_limits.hpp"
#include "line_client.hpp"
#include "listen_queue.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::IsEmpty;

class WatchingRecoveryTest : public testing::Test {
protected:
    // An ASSERT failing here returns only from this helper, so the calling test carries on.
    void warm_up(const fs::path& root) {
        fs::create_directories(root);
        ASSERT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
        ASSERT_THAT(client_.query_dirty(root.string()), IsDirtyPaths());
    }

    std::vector<std::string> dirty(const fs::path& root) { return dirty_paths(client_, root); }

    TempDir work_;
    DaemonProcess daemon_;
    // Declared after daemon_, because members are initialized in order and connecting needs the
    // daemon's published endpoint.
    client::Client client_ = connect_client(daemon_);
};

TEST_F(WatchingRecoveryTest, OverflowWarmsEveryRootUpOnceAndWatchesWhatAppearedDuringIt) {
    fs::path a = work_.path() / "a";
    fs::path b = work_.path() / "b";
    warm_up(a);
    warm_up(b);
    int queue = max_queued_events();
    ASSERT_GT(queue, 0) << "cannot read the kernel's inotify queue size";

    // A stopped daemon reads nothing, so the kernel's queue overflows.
    daemon_.process().kill(SIGSTOP);
    // With a queue of 16384, this makes 32768 events, twice what fits.
    for (int i = 0; i < queue; ++i) append_text(a / "flood");  // two events each
    // Made once the queue is full, so their events are dropped and only a new look at the tree can
    // find them.
    fs::create_directories(a / "during" / "deep");
    append_text(a / "during" / "deep" / "early");
    daemon_.process().kill(SIGCONT);

    EXPECT_THAT(client_.query_dirty(a.string()), IsWarmingUp());
    // Nothing changed in b, but an inotify overflow does not tell which watch lost events.
    EXPECT_THAT(client_.query_dirty(b.string()), IsWarmingUp());
    // The paths are not compared, but the call still fails the test unless the answer is
    // DirtyPaths.
    dirty(a);
    EXPECT_THAT(dirty(b), IsEmpty());

    append_text(a / "during" / "deep" / "late");
    append_text(b / "after");
    EXPECT_THAT(dirty(a), Contains("during/deep/late"));
    EXPECT_THAT(dirty(b), testing::ElementsAre("after"));
}

// A client that gave up on its query before the answer, as one whose bound
// on the wait passed during an overflow does: the WarmingUp that emptied the
// root's set reached nobody, so the next client is told to warm up in its place.
TEST_F(WatchingRecoveryTest, WarmingUpForAClientThatLeftIsAnsweredToTheNextClient) {
    fs::path a = work_.path() / "a";
    warm_up(a);
    int queue = max_queued_events();
    ASSERT_GT(queue, 0) << "cannot read the kernel's inotify queue size";

    daemon_.process().kill(SIGSTOP);
    for (int i = 0; i < queue; ++i) append_text(a / "flood");
    std::uint16_t gone_port = 0;
    {
        LineClient gone("127.0.0.1", daemon_.port());
        // Read while the connection is open; the loop below finds the connection by this port.
        gone_port = gone.local_port();
        ASSERT_TRUE(gone.send(query_request(daemon_.nonce(), a.string()) + "\n"));
    }
    daemon_.process().kill(SIGCONT);
    // The daemon closes its end once it has answered.
    const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
    // Without this wait the next query might be answered first and get WarmingUp anyway, proving
    // nothing.
    while (listener_holds_connection(daemon_.port(), gone_port)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the query of the client that left was never answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EXPECT_THAT(client_.query_dirty(a.string()), IsWarmingUp());
    EXPECT_THAT(client_.query_dirty(a.string()), IsDirtyPaths());
}

TEST_F(WatchingRecoveryTest, DeletedRootIsRegisteredAgainOnceItIsBack) {
    fs::path root = work_.path() / "repo";
    warm_up(root);
    fs::remove_all(root);
    EXPECT_THAT(client_.query_dirty(root.string()),
                FailsWith("Failed to watch " + root.string() + ": Input watch path is neither a file nor a directory."));

    fs::create_directories(root / "d");
    EXPECT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
    append_text(root / "d" / "f");
    EXPECT_THAT(dirty(root), testing::UnorderedElementsAre("d/f"));
}

TEST_F(WatchingRecoveryTest, RootRecreatedBeforeTheNextQueryWarmsUpAndIsWatchedAgain) {
    fs::path root = work_.path() / "repo";
    warm_up(root);
    fs::path elsewhere = work_.path() / "elsewhere";
    // Inotify watches follow the directory, not its path, so a leftover watch would report g under
    // root; the exact match on f rules that out.
    fs::rename(root, elsewhere);
    fs::create_directories(root);
    EXPECT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
    append_text(root / "f");
    append_text(elsewhere / "g");
    EXPECT_THAT(dirty(root), testing::UnorderedElementsAre("f"));
}

}  // namespace
}  // namespace tq::test
