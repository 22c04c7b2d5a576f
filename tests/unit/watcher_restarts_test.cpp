#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/co_spawn.hpp"
#include "asio/io_context.hpp"
#include "daemon/watcher_restarts.hpp"
#include "fake_watcher.hpp"
#include "temp_dir.hpp"
#include "tracking/commands.hpp"
#include "tracking/resolve_repo_root.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a made watcher fails, after the first, which works until the test
// ends its thread.
enum class Failure { None, EndsAtOnce, EndsAtItsFirstRegistration, CannotBeMade };

class WatcherRestartsTest : public testing::Test {
protected:
    explicit WatcherRestartsTest(RestartDelays delays = {1ms, 8ms, 1h}) {
        restarts_ = std::make_shared<WatcherRestarts>(main_.get_executor(), state_, [this](WatchCallback callback) {
            return make(std::move(callback));
        }, delays);
        auto handle = restarts_->start();
        EXPECT_TRUE(handle) << handle.error().message();
        if (handle) handle_ = *handle;
        std::filesystem::create_directory(root_);
    }

    Result<std::unique_ptr<Watcher>> make(WatchCallback callback) {
        made_at_.push_back(Clock::now());
        if (made_at_.size() > 1 && failure_ == Failure::CannotBeMade) return Error("Too many open files");
        auto fake = std::make_unique<test::FakeWatcher>();
        fakes_.push_back(fake.get());
        callbacks_.push_back(callback);
        if (made_at_.size() > 1 && failure_ == Failure::EndsAtOnce) end_thread(fakes_.size() - 1);
        if (made_at_.size() > 1 && failure_ == Failure::EndsAtItsFirstRegistration) {
            const std::size_t index = fakes_.size() - 1;
            fake->on_watch([this, index](NativeStringView) -> Result<void> {
                end_thread(index);
                return Error("Error receiving from command channel", ErrorKind::Stopped);
            });
        }
        return std::unique_ptr<Watcher>(std::move(fake));
    }

    // As the channel reports it: the callback, on the watcher's thread.
    void end_thread(std::size_t index) {
        fakes_[index]->end_thread();
        callbacks_[index](WatcherStopped{});
    }

    // Runs the main context until `done`, within a bound far beyond every wait.
    bool run_until(const std::function<bool()>& done, Clock::duration bound = 10s) {
        const auto deadline = Clock::now() + bound;
        while (!done() && Clock::now() < deadline) {
            main_.restart();
            main_.run_for(5ms);
        }
        return done();
    }

    CommandAnswer query() {
        std::optional<CommandAnswer> answer;
        asio::co_spawn(main_, query_dirty(command_, *state_, *handle_, snapshots_),
                       [&](std::exception_ptr, CommandAnswer result) { answer = std::move(result); });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer ? std::move(*answer) : std::nullopt;
    }

    test::TempDir dir_;
    std::string root_ = (dir_.path() / "repo").string();
    asio::io_context main_;
    std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
    Failure failure_ = Failure::None;
    std::vector<Clock::time_point> made_at_;
    std::vector<test::FakeWatcher*> fakes_;  // the handle owns each but the last
    std::vector<WatchCallback> callbacks_;
    std::shared_ptr<WatcherRestarts> restarts_;
    std::shared_ptr<WatcherHandle> handle_;
    protocol::QueryDirty command_{root_};
    ConnectionSnapshots snapshots_;
};

const CommandAnswer WARMING_UP = protocol::DaemonResponse(protocol::WarmingUp{});

TEST_F(WatcherRestartsTest, WatcherWhoseThreadEndedIsReplacedAndTheRootsRegisteredOnTheNew) {
    ASSERT_EQ(query(), WARMING_UP);
    const NativeString key = resolve_repo_root(root_);
    end_thread(0);
    ASSERT_TRUE(run_until([&] { return fakes_.size() == 2 && !fakes_[1]->watched().empty(); }));
    EXPECT_THAT(fakes_[1]->watched(), testing::ElementsAre(key));
    EXPECT_EQ(query(), WARMING_UP);
    auto answer = query();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<protocol::EncodedDirtyPaths>(*answer));

    // The one in place fails the same way.
    end_thread(1);
    ASSERT_TRUE(run_until([&] { return fakes_.size() == 3 && !fakes_[2]->watched().empty(); }));
    EXPECT_THAT(fakes_[2]->watched(), testing::ElementsAre(key));
}

// Watchers that keep failing are made again and again, each after a longer
// wait up to the longest, and the root answers WarmingUp throughout.
// Watchers that keep failing are made again and again, each after a longer
// wait up to the longest, and the root answers WarmingUp throughout, until
// one works.
TEST_F(WatcherRestartsTest, WatchersThatKeepFailingAreMadeAfterLongerAndLongerWaits) {
    ASSERT_EQ(query(), WARMING_UP);
    for (const Failure failure : {Failure::EndsAtOnce, Failure::EndsAtItsFirstRegistration, Failure::CannotBeMade}) {
        SCOPED_TRACE(static_cast<int>(failure));
        failure_ = failure;
        const std::size_t first = made_at_.size();
        const Clock::time_point ended_at = Clock::now();
        end_thread(fakes_.size() - 1);
        constexpr std::size_t MAKES = 6;
        ASSERT_TRUE(run_until([&] { return made_at_.size() >= first + MAKES; }));
        for (int round = 0; round < 2; ++round) EXPECT_EQ(query(), WARMING_UP);
        // Lower bounds only: a timer never ends early, but may end late.
        std::chrono::milliseconds wait = 1ms;
        Clock::time_point previous = ended_at;
        for (std::size_t i = first; i < first + MAKES; ++i) {
            EXPECT_GE(made_at_[i] - previous, wait) << "make " << i - first;
            previous = made_at_[i];
            wait = std::min<std::chrono::milliseconds>(wait * 2, 8ms);
        }

        failure_ = Failure::None;
        bool is_dirty_paths = false;
        for (const auto deadline = Clock::now() + 10s; !is_dirty_paths && Clock::now() < deadline;) {
            auto answer = query();
            is_dirty_paths = answer && std::holds_alternative<protocol::EncodedDirtyPaths>(*answer);
            run_until([] { return false; }, 5ms);
        }
        EXPECT_TRUE(is_dirty_paths) << "no watcher worked again";
    }
}

class WatcherRestartsWithLongWaitsTest : public WatcherRestartsTest {
protected:
    WatcherRestartsWithLongWaitsTest() : WatcherRestartsTest({1h, 1h, 1h}) {}
};

// Stopped during its wait, or before it began, no watcher is made.
TEST_F(WatcherRestartsWithLongWaitsTest, NoWatcherIsMadeOnceStopped) {
    ASSERT_EQ(query(), WARMING_UP);
    end_thread(0);
    main_.restart();
    main_.poll();
    restarts_->stop();
    main_.restart();
    main_.run_for(10s);
    EXPECT_TRUE(main_.stopped()) << "the wait did not end";
    EXPECT_EQ(made_at_.size(), 1u);
}

}  // namespace
}  // namespace tq
