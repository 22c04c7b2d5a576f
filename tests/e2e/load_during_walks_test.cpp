#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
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

// Big enough that walking it takes the watcher far longer than a round of
// small requests takes the daemon.
constexpr int TOP_DIRECTORIES = 200;
constexpr int DIRECTORIES_PER_TOP = 100;
// How long the walk may take, sanitizers and a loaded machine included.
constexpr std::chrono::seconds WALK_TIMEOUT{60};

void make_large_tree(const fs::path& root) {
    for (int t = 0; t < TOP_DIRECTORIES; ++t) {
        for (int s = 0; s < DIRECTORIES_PER_TOP; ++s) {
            fs::create_directories(root / ("t" + std::to_string(t)) / ("s" + std::to_string(s)));
        }
    }
}

// While one request waits for a long walk of the watcher, requests of other
// connections go on being answered on every worker: a connection waiting
// for the watcher holds up neither its worker nor the others.
class LoadDuringWalksTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(register_empty(small_)); }

    void register_empty(const fs::path& root) {
        fs::create_directories(root);
        LineClient setup = connect();
        ASSERT_EQ(setup.request(query_request(daemon_.nonce(), root.string())), Reply::line(WARMING_UP_LINE));
        ASSERT_EQ(setup.request(query_request(daemon_.nonce(), root.string())), Reply::line(dirty_line({})));
    }

    LineClient connect() { return LineClient(daemon_.host(), daemon_.port()); }

    // One connection on each worker: the daemon hands connections to its
    // workers in turn, one worker per hardware thread, so as many
    // connections made one after another land on every one of them.
    std::vector<std::unique_ptr<LineClient>> connect_to_every_worker() {
        std::vector<std::unique_ptr<LineClient>> probes;
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) probes.push_back(std::make_unique<LineClient>(daemon_.host(), daemon_.port()));
        return probes;
    }

    // Sends `slow` on a connection of its own, then a Ping and a query of the
    // small root on every worker, and expects all of those answered while
    // the slow request still waits: its answer, which begins with
    // `slow_answer_start`, comes last.
    void expect_answered_before(const std::string& slow, const std::string& slow_answer_start) {
        LineClient waiting = connect();
        auto probes = connect_to_every_worker();
        ASSERT_TRUE(waiting.send(slow + "\n"));
        const std::string pong_prefix = "{\"Pong\":{\"pid\":" + std::to_string(daemon_.pid()) + ",";
        for (std::size_t i = 0; i < probes.size(); ++i) {
            SCOPED_TRACE("worker connection " + std::to_string(i));
            const Reply pong = probes[i]->request(ping_request(daemon_.nonce()));
            ASSERT_EQ(pong.kind, Reply::Kind::Line);
            EXPECT_EQ(pong.text.rfind(pong_prefix, 0), 0u) << pong.text;
            EXPECT_EQ(probes[i]->request(query_request(daemon_.nonce(), small_.string())), Reply::line(dirty_line({})));
        }
        // Nothing of the slow answer has arrived yet.
        EXPECT_EQ(waiting.read_line(0ms).kind, Reply::Kind::TimedOut) << "the walk ended before the probes were answered";
        const Reply last = waiting.read_line(WALK_TIMEOUT);
        EXPECT_EQ(last.kind, Reply::Kind::Line);
        EXPECT_EQ(last.text.substr(0, slow_answer_start.size()), slow_answer_start);
    }

    TempDir work_;
    fs::path small_ = work_.path() / "small";
    DaemonProcess daemon_;
};

// One tree serves both walks: making and removing 20,000 directories is most
// of the test's time. A query of the root it moves to waits for the walk of
// it there; the small root's queries wait for none of it.
TEST_F(LoadDuringWalksTest, OtherConnectionsAreAnsweredWhileALargeTreeRegistersAndWhileItMovesToAThirdRoot) {
    const fs::path large = work_.path() / "large";
    const fs::path third = work_.path() / "third";
    make_large_tree(large / "tree");
    ASSERT_NO_FATAL_FAILURE(register_empty(third));
    {
        SCOPED_TRACE("registration");
        expect_answered_before(query_request(daemon_.nonce(), large.string()), WARMING_UP_LINE);
    }
    LineClient client = connect();
    ASSERT_EQ(client.request(query_request(daemon_.nonce(), large.string())), Reply::line(dirty_line({})));
    fs::rename(large / "tree", third / "tree");
    SCOPED_TRACE("move");
    expect_answered_before(query_request(daemon_.nonce(), third.string()), "{\"DirtyPaths\":[");
}

}  // namespace
}  // namespace tq::test
