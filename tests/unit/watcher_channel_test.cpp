#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/native_string.hpp"
#include "platform/watcher_channel.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;
using platform::WatcherChannel;
using testing::IsEmpty;

constexpr auto ANSWER_BOUND = 10s;
// Only for what must not happen: how long a caller is given to return wrongly.
constexpr auto STRAY_ANSWER_WAIT = 50ms;

template <class T>
bool is_answered(const std::future<T>& answer, std::chrono::milliseconds wait = ANSWER_BOUND) {
    return answer.wait_for(wait) == std::future_status::ready;
}

// The test thread stands in for the watcher's thread and steps it by hand;
// callers run on threads of their own, and each request they make wakes the
// test. A test that starts the real thread stops it too.
class WatcherChannelTest : public testing::Test {
protected:
    ~WatcherChannelTest() override {
        // A thread that ends at once releases whatever a failed test left waiting.
        end_thread([] {});
        for (auto& caller : callers_) caller.join();
    }

    // Runs `serve` on the channel's thread and waits for its end.
    void end_thread(std::function<void()> serve) {
        ASSERT_TRUE(channel_.start(std::move(serve)));
        channel_.stop();
    }

    template <class Call>
    auto on_caller_thread(Call call) {
        std::packaged_task<std::invoke_result_t<Call>()> task(std::move(call));
        auto answer = task.get_future();
        callers_.emplace_back(std::move(task));
        return answer;
    }

    std::future<void> sync_on_caller_thread(std::function<bool()> is_nothing_queued = {}) {
        return on_caller_thread([this, is_nothing_queued] {
            if (is_nothing_queued) {
                channel_.sync(is_nothing_queued);
            } else {
                channel_.sync();
            }
        });
    }

    // Waits until the callers have made `count` requests in all.
    bool wait_for_wakes(int count) {
        std::unique_lock lock(mutex_);
        return woken_.wait_for(lock, ANSWER_BOUND, [&] { return wakes_ >= count; });
    }

    int wakes() {
        std::lock_guard lock(mutex_);
        return wakes_;
    }

    std::vector<WatchDelivery> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;                         // guarded by mutex_
    std::vector<WatchDelivery> delivered_;  // guarded by mutex_
    WatchCallback callback_ = [this](WatchDelivery delivery) {
        std::lock_guard lock(mutex_);
        delivered_.push_back(std::move(delivery));
    };
    WatcherChannel channel_{[this] {
                                std::lock_guard lock(mutex_);
                                ++wakes_;
                                woken_.notify_all();
                            },
                            callback_};
    std::vector<std::thread> callers_;
};

// ---- sync without waking the thread

struct FastPathCase {
    const char* name;
    // What the watcher's thread did before the sync.
    std::function<void(WatcherChannel&)> before;
    bool has_fast_path;
    bool is_os_queue_empty;
    bool is_answered_at_once;
};

void PrintTo(const FastPathCase& c, std::ostream* out) { *out << c.name; }

class WatcherChannelFastPathTest : public WatcherChannelTest, public testing::WithParamInterface<FastPathCase> {};

TEST_P(WatcherChannelFastPathTest, SyncSkipsTheThreadOnlyWhenNothingCanBeUndelivered) {
    const FastPathCase& c = GetParam();
    c.before(channel_);
    auto answer = c.has_fast_path ? sync_on_caller_thread([&c] { return c.is_os_queue_empty; })
                                  : sync_on_caller_thread();
    if (c.is_answered_at_once) {
        ASSERT_TRUE(is_answered(answer));
        EXPECT_EQ(wakes(), 0);
        return;
    }
    ASSERT_TRUE(wait_for_wakes(1));
    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    ASSERT_TRUE(requests->has_sync_waiting()) << "the sync returned without a ticket";
    EXPECT_FALSE(is_answered(answer, STRAY_ANSWER_WAIT));
    channel_.finish_drain(requests->sync_target, true);
    EXPECT_TRUE(is_answered(answer));
}

void nothing(WatcherChannel&) {}
void drain_under_way(WatcherChannel& channel) { ASSERT_TRUE(channel.take()); }
void drain_caught_up(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.finish_drain(0, true);
}
void drain_left_work(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.finish_drain(0, false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherChannelFastPathTest,
    testing::Values(FastPathCase{"IdleAndNothingQueued", nothing, true, true, true},
                    FastPathCase{"AfterADrainThatCaughtUp", drain_caught_up, true, true, true},
                    FastPathCase{"OsQueueNotEmpty", nothing, true, false, false},
                    FastPathCase{"DrainUnderWay", drain_under_way, true, true, false},
                    FastPathCase{"DrainLeftWorkBehind", drain_left_work, true, true, false},
                    FastPathCase{"BackendWithoutAFastPath", nothing, false, true, false}),
    [](const testing::TestParamInfo<FastPathCase>& info) { return info.param.name; });

// ---- tickets

TEST_F(WatcherChannelTest, ASyncAskedDuringADrainIsNotAnsweredByThatDrainsTicket) {
    auto first = sync_on_caller_thread();
    ASSERT_TRUE(wait_for_wakes(1));
    auto drained = channel_.take();
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->sync_target, 1u);

    auto second = sync_on_caller_thread();
    ASSERT_TRUE(wait_for_wakes(2));
    channel_.finish_drain(drained->sync_target, true);
    EXPECT_TRUE(is_answered(first));
    EXPECT_FALSE(is_answered(second, STRAY_ANSWER_WAIT));

    auto next = channel_.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->syncs_completed, 1u);
    ASSERT_TRUE(next->has_sync_waiting());
    channel_.complete_syncs(next->sync_target);
    EXPECT_TRUE(is_answered(second));
}

TEST_F(WatcherChannelTest, EachRegistrationsResultReachesItsOwnCaller) {
    NativeString good = native_from_utf8("good");
    NativeString bad = native_from_utf8("bad");
    auto good_answer = on_caller_thread([&] { return channel_.watch(good); });
    auto bad_answer = on_caller_thread([&] { return channel_.watch(bad); });
    ASSERT_TRUE(wait_for_wakes(2));

    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    std::vector<NativeString> registered;
    channel_.answer(*requests, [&](const NativeString& root) -> Result<void> {
        registered.push_back(root);
        if (root == bad) return Error("refused");
        return {};
    });
    EXPECT_THAT(registered, testing::UnorderedElementsAre(good, bad));
    ASSERT_TRUE(is_answered(good_answer));
    ASSERT_TRUE(is_answered(bad_answer));
    EXPECT_TRUE(good_answer.get());
    auto refused = bad_answer.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refused");
}

// ---- the thread's end

TEST_F(WatcherChannelTest, CallersWaitingWhenTheThreadFailsAreReleased) {
    auto registration = on_caller_thread([&] { return channel_.watch(native_from_utf8("root")); });
    auto sync = sync_on_caller_thread();
    ASSERT_TRUE(wait_for_wakes(2));
    end_thread([] { throw std::runtime_error("poll failed"); });

    ASSERT_TRUE(is_answered(registration));
    auto result = registration.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Error receiving from command channel");
    EXPECT_TRUE(is_answered(sync));
    EXPECT_THAT(delivered(), IsEmpty());
}

TEST_F(WatcherChannelTest, RequestsAfterTheThreadEndedFailAtOnce) {
    end_thread([] {});
    int wakes_before = wakes();
    auto result = channel_.watch(native_from_utf8("root"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Error sending to internal channel");

    channel_.sync([] { return true; });
    auto deliveries = delivered();
    ASSERT_EQ(deliveries.size(), 1u);
    const auto* failure = std::get_if<WatchFailure>(&deliveries.front());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.detail, "The watcher's thread has stopped.");
    EXPECT_EQ(wakes(), wakes_before);
}

}  // namespace
}  // namespace tq
