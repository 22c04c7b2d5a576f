#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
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

template <class T>
bool is_answered(const std::future<T>& answer, std::chrono::milliseconds wait = ANSWER_BOUND) {
    return answer.wait_for(wait) == std::future_status::ready;
}

// The test thread stands in for the watcher's thread and steps it by hand;
// requests complete through futures, set by whichever thread completes them,
// so a request not answered now is not answered; each request made wakes the
// test. A
// test that starts the real thread stops it too.
class WatcherChannelTest : public testing::Test {
protected:
    // A thread that ends at once releases whatever a failed test left waiting.
    ~WatcherChannelTest() override { end_thread([] {}); }

    // Runs `serve` on the channel's thread and waits for its end. The stop
    // comes only once the thread is past `serve` and its report of the end:
    // asked earlier, it would make a take() inside `serve` give nothing, or
    // silence the report.
    void end_thread(std::function<void()> serve) {
        std::promise<void> ended;
        auto has_ended = ended.get_future();
        ASSERT_TRUE(channel_.start([&ended, serve = std::move(serve)] {
            struct MarkEnded {
                std::promise<void>& ended;
                ~MarkEnded() { ended.set_value(); }
            } mark{ended};
            serve();
        }));
        has_ended.wait();
        // A request fails at once from then on.
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_BOUND;
        while (!is_answered(watch("probe"), 0ms) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        channel_.stop();
    }

    std::future<Result<void>> watch(const char* root) {
        auto outcome = std::make_shared<std::promise<Result<void>>>();
        auto answer = outcome->get_future();
        channel_.watch(native_from_utf8(root), [outcome](Result<void> result) { outcome->set_value(std::move(result)); });
        return answer;
    }

    // A sync as a query makes it: the fast path first, when the backend has
    // one, then a ticket.
    std::future<void> sync(std::function<bool()> is_nothing_queued = {}, const char* root = "root") {
        auto completed = std::make_shared<std::promise<void>>();
        auto answer = completed->get_future();
        if (is_nothing_queued && channel_.is_synced(native_from_utf8(root), is_nothing_queued)) {
            completed->set_value();
        } else {
            channel_.sync(native_from_utf8(root), [completed] { completed->set_value(); });
        }
        return answer;
    }

    // Waits until `count` requests in all have woken the thread.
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
};

bool is_stopped_failure(const WatchDelivery& delivery) {
    const auto* failure = std::get_if<WatchFailure>(&delivery);
    return failure && failure->error.detail == "The watcher's thread has stopped.";
}

// The record of a thread that ended by itself, with the error it ended with.
bool is_thread_end(const WatchDelivery& delivery, const std::string& error) {
    const auto* stopped = std::get_if<WatcherStopped>(&delivery);
    return stopped && stopped->error.detail == "The watcher's thread ended: " + error;
}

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
    auto answer = c.has_fast_path ? sync([&c] { return c.is_os_queue_empty; }) : sync();
    if (c.is_answered_at_once) {
        ASSERT_TRUE(is_answered(answer));
        EXPECT_EQ(wakes(), 0);
        return;
    }
    ASSERT_TRUE(wait_for_wakes(1));
    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    ASSERT_TRUE(requests->has_sync_waiting()) << "the sync returned without a ticket";
    EXPECT_FALSE(is_answered(answer, 0ms));
    channel_.finish_drain(requests->sync_target);
    EXPECT_TRUE(is_answered(answer));
}

void nothing(WatcherChannel&) {}
void drain_under_way(WatcherChannel& channel) { ASSERT_TRUE(channel.take()); }
void drain_caught_up(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.finish_drain(0);
}
// The fast path's root is "root".
void drain_held_the_root(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.settle(0, {native_from_utf8("other"), native_from_utf8("root")});
}
void drain_held_another_root(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.settle(0, {native_from_utf8("other")});
}
void drain_left_the_root_unsynced(WatcherChannel& channel) {
    ASSERT_TRUE(channel.take());
    channel.finish_drain(0, {native_from_utf8("root")});
}
void held_root_released(WatcherChannel& channel) {
    drain_held_the_root(channel);
    channel.settle(0, {native_from_utf8("other")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherChannelFastPathTest,
    testing::Values(FastPathCase{"IdleAndNothingQueued", nothing, true, true, true},
                    FastPathCase{"AfterADrainThatCaughtUp", drain_caught_up, true, true, true},
                    FastPathCase{"OsQueueNotEmpty", nothing, true, false, false},
                    FastPathCase{"DrainUnderWay", drain_under_way, true, true, false},
                    FastPathCase{"DrainHeldTheRoot", drain_held_the_root, true, true, false},
                    FastPathCase{"DrainHeldAnotherRoot", drain_held_another_root, true, true, true},
                    FastPathCase{"HeldRootReleased", held_root_released, true, true, true},
                    FastPathCase{"RootLeftComingToTheThread", drain_left_the_root_unsynced, true, true, false},
                    FastPathCase{"BackendWithoutAFastPath", nothing, false, true, false}),
    [](const testing::TestParamInfo<FastPathCase>& info) { return info.param.name; });

// ---- tickets

TEST_F(WatcherChannelTest, ASyncAskedDuringADrainIsNotAnsweredByThatDrainsTicket) {
    auto first = sync();
    ASSERT_TRUE(wait_for_wakes(1));
    auto drained = channel_.take();
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->sync_target, 1u);

    auto second = sync();
    ASSERT_TRUE(wait_for_wakes(2));
    channel_.finish_drain(drained->sync_target);
    EXPECT_TRUE(is_answered(first));
    EXPECT_FALSE(is_answered(second, 0ms));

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
    auto good_answer = watch("good");
    auto bad_answer = watch("bad");
    ASSERT_TRUE(wait_for_wakes(2));

    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    std::vector<NativeString> registered;
    channel_.answer(
        *requests,
        [&](const NativeString& root) -> Result<void> {
            registered.push_back(root);
            if (root == bad) return Error("refused");
            return {};
        },
        [](const NativeString&) {});
    EXPECT_THAT(registered, testing::UnorderedElementsAre(good, bad));
    ASSERT_TRUE(is_answered(good_answer));
    ASSERT_TRUE(is_answered(bad_answer));
    EXPECT_TRUE(good_answer.get());
    auto refused = bad_answer.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refused");
}

// A root dropped and then asked for again must end up watched: the removal
// is carried out before the registration that came after it.
TEST_F(WatcherChannelTest, RemovalsAndRegistrationsAreCarriedOutInTheOrderAsked) {
    channel_.unwatch(native_from_utf8("root"));
    auto registration = watch("root");
    channel_.unwatch(native_from_utf8("other"));
    ASSERT_TRUE(wait_for_wakes(3));

    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    std::vector<std::string> steps;
    channel_.answer(
        *requests,
        [&](const NativeString& each) -> Result<void> {
            steps.push_back("watch " + native_to_utf8_lossy(each));
            return {};
        },
        [&](const NativeString& each) { steps.push_back("unwatch " + native_to_utf8_lossy(each)); });
    EXPECT_THAT(steps, testing::ElementsAre("unwatch root", "watch root", "unwatch other"));
    ASSERT_TRUE(is_answered(registration));
    EXPECT_TRUE(registration.get());
}

// A walk under one root holds back only that root's syncs: the others are
// completed, and the held ones wait, in order, until their root is free.
TEST_F(WatcherChannelTest, HeldRootsSyncsWaitWhileTheOthersComplete) {
    auto first_a = sync({}, "a");
    auto b = sync({}, "b");
    auto second_a = sync({}, "a");
    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    EXPECT_TRUE(channel_.settle(requests->sync_target, {native_from_utf8("b")}));
    EXPECT_TRUE(is_answered(first_a, 0ms));
    EXPECT_TRUE(is_answered(second_a, 0ms));
    EXPECT_FALSE(is_answered(b, 0ms));
    // Its changes have been read: it waits for no read of the OS's queue.
    auto next = channel_.take();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->has_sync_waiting());

    // A ticket given out after the drain began is not covered by it, even
    // once its root is free.
    auto late = sync({}, "a");
    EXPECT_FALSE(channel_.settle(requests->sync_target, {native_from_utf8("a")}));
    EXPECT_TRUE(is_answered(b, 0ms));
    EXPECT_FALSE(is_answered(late, 0ms));
    channel_.finish_drain(requests->sync_target + 1);
    EXPECT_TRUE(is_answered(late, 0ms));
}

// A backend that vouches for each root on its own completes any waiting
// ticket, whatever its place; those it passes over keep their order ahead of
// tickets given out later.
TEST_F(WatcherChannelTest, CoveredSyncsCompleteOutOfOrderAndTheRestWaitInOrder) {
    auto a = sync({}, "a");
    auto b = sync({}, "b");
    auto c = sync({}, "c");
    std::vector<std::uint64_t> tickets;
    channel_.complete_covered_syncs([&](std::uint64_t ticket, const NativeString& root) {
        tickets.push_back(ticket);
        return root == native_from_utf8("b");
    });
    EXPECT_THAT(tickets, testing::ElementsAre(1u, 2u, 3u));
    EXPECT_TRUE(is_answered(b, 0ms));
    EXPECT_FALSE(is_answered(a, 0ms));
    EXPECT_FALSE(is_answered(c, 0ms));

    auto later = sync({}, "d");
    std::vector<std::string> order;
    channel_.complete_covered_syncs([&](std::uint64_t, const NativeString& root) {
        order.push_back(native_to_utf8_lossy(root));
        return true;
    });
    EXPECT_THAT(order, testing::ElementsAre("a", "c", "d"));
    EXPECT_TRUE(is_answered(later, 0ms));
}

// A completion may ask the channel again at once (a query that follows),
// so none is called under the channel's lock.
TEST_F(WatcherChannelTest, CompletionsAreCalledOutsideTheChannelsLock) {
    std::promise<bool> asked_again;
    auto answer = asked_again.get_future();
    channel_.sync(native_from_utf8("root"), [&] {
        asked_again.set_value(channel_.is_synced(native_from_utf8("root"), [] { return true; }));
    });
    auto requests = channel_.take();
    ASSERT_TRUE(requests);
    channel_.finish_drain(requests->sync_target);
    ASSERT_TRUE(is_answered(answer));
    EXPECT_TRUE(answer.get());
}

// ---- the thread's end

struct ThreadEndCase {
    const char* name;
    // What the thread does before it fails: it may have taken the
    // registration, and fail while carrying it out.
    bool takes_the_registration;
};

void PrintTo(const ThreadEndCase& c, std::ostream* out) { *out << c.name; }

class WatcherChannelThreadEndTest : public WatcherChannelTest, public testing::WithParamInterface<ThreadEndCase> {};

// Nothing waiting is left waiting, and a request released this way vouches
// for nothing: the thread's end, then the failure that flags every root, are
// delivered before a sync completes; a registration fails as one the thread's
// end stopped.
TEST_P(WatcherChannelThreadEndTest, RequestsWaitingWhenTheThreadFailsAreReleasedWithFailure) {
    const bool takes = GetParam().takes_the_registration;
    const std::string error = takes ? "walk failed" : "poll failed";
    auto registration = watch("root");
    std::promise<bool> flagged_first;
    auto sync_answer = flagged_first.get_future();
    channel_.sync(native_from_utf8("root"), [&] {
        auto deliveries = delivered();
        flagged_first.set_value(deliveries.size() == 2 && is_thread_end(deliveries.front(), error) &&
                                is_stopped_failure(deliveries.back()));
    });
    ASSERT_TRUE(wait_for_wakes(2));
    end_thread([&] {
        if (!takes) throw std::runtime_error(error);
        auto requests = channel_.take();
        channel_.answer(
            *requests, [&](const NativeString&) -> Result<void> { throw std::runtime_error(error); },
            [](const NativeString&) {});
    });

    ASSERT_TRUE(is_answered(registration));
    auto result = registration.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Error receiving from command channel");
    EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
    ASSERT_TRUE(is_answered(sync_answer));
    EXPECT_TRUE(sync_answer.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, WatcherChannelThreadEndTest,
                         testing::Values(ThreadEndCase{"BeforeTakingThem", false},
                                         ThreadEndCase{"WhileRegistering", true}),
                         [](const testing::TestParamInfo<ThreadEndCase>& info) { return info.param.name; });

TEST_F(WatcherChannelTest, RequestsAfterTheThreadEndedFailAtOnce) {
    end_thread([] {});
    int wakes_before = wakes();
    auto registration = watch("root");
    ASSERT_TRUE(is_answered(registration, 0ms));
    auto result = registration.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Error sending to internal channel");
    EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);

    EXPECT_TRUE(is_answered(sync([] { return true; }), 0ms));
    auto deliveries = delivered();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(is_thread_end(deliveries.front(), "it returned"));
    EXPECT_TRUE(is_stopped_failure(deliveries.back()));
    EXPECT_EQ(wakes(), wakes_before);
}

// Only a thread that ends by itself asks for a new watcher.
TEST_F(WatcherChannelTest, ThreadEndedByStopReportsNoEnd) {
    std::promise<void> serving;
    ASSERT_TRUE(channel_.start([&] {
        serving.set_value();
        while (channel_.take()) {
        }
    }));
    serving.get_future().wait();
    channel_.stop();
    EXPECT_THAT(delivered(), IsEmpty());
}

}  // namespace
}  // namespace tq
