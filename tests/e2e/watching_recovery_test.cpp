#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "query_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::IsEmpty;

void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

int max_queued_events() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int events = 0;
    limit >> events;
    return events;
}

class WatchingRecoveryTest : public testing::Test {
protected:
    void warm_up(const fs::path& root) {
        fs::create_directories(root);
        ASSERT_EQ(client_.query(root).kind, QueryAnswer::Kind::WarmingUp);
        ASSERT_EQ(client_.query(root).kind, QueryAnswer::Kind::DirtyPaths);
    }

    std::vector<std::string> dirty(const fs::path& root) {
        QueryAnswer answer = client_.query(root);
        EXPECT_EQ(answer.kind, QueryAnswer::Kind::DirtyPaths) << testing::PrintToString(answer);
        return answer.paths;
    }

    TempDir work_;
    DaemonProcess daemon_;
    QueryClient client_{daemon_};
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
    for (int i = 0; i < queue; ++i) write_file(a / "flood");  // two events each
    fs::create_directories(a / "during" / "deep");
    write_file(a / "during" / "deep" / "early");
    daemon_.process().kill(SIGCONT);

    EXPECT_EQ(client_.query(a).kind, QueryAnswer::Kind::WarmingUp);
    EXPECT_EQ(client_.query(b).kind, QueryAnswer::Kind::WarmingUp);
    dirty(a);
    EXPECT_THAT(dirty(b), IsEmpty());

    write_file(a / "during" / "deep" / "late");
    write_file(b / "after");
    EXPECT_THAT(dirty(a), Contains("during/deep/late"));
    EXPECT_THAT(dirty(b), testing::ElementsAre("after"));
}

TEST_F(WatchingRecoveryTest, DeletedRootIsRegisteredAgainOnceItIsBack) {
    fs::path root = work_.path() / "repo";
    warm_up(root);
    fs::remove_all(root);
    QueryAnswer gone = client_.query(root);
    EXPECT_EQ(gone.kind, QueryAnswer::Kind::Error) << testing::PrintToString(gone);
    EXPECT_EQ(gone.text, "Failed to watch " + root.string() + ": Input watch path is neither a file nor a directory.");

    fs::create_directories(root / "d");
    EXPECT_EQ(client_.query(root).kind, QueryAnswer::Kind::WarmingUp);
    write_file(root / "d" / "f");
    EXPECT_THAT(dirty(root), testing::UnorderedElementsAre("d/f"));
}

TEST_F(WatchingRecoveryTest, RootRecreatedBeforeTheNextQueryWarmsUpAndIsWatchedAgain) {
    fs::path root = work_.path() / "repo";
    warm_up(root);
    fs::path elsewhere = work_.path() / "elsewhere";
    fs::rename(root, elsewhere);
    fs::create_directories(root);
    EXPECT_EQ(client_.query(root).kind, QueryAnswer::Kind::WarmingUp);
    write_file(root / "f");
    write_file(elsewhere / "g");
    EXPECT_THAT(dirty(root), testing::UnorderedElementsAre("f"));
}

}  // namespace
}  // namespace tq::test
