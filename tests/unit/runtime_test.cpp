/*
 * Checks that work posted to a Runtime runs off the calling thread, that shutting down destroys
 * suspended coroutines, and that an exception on a worker ends the process. Each test creates its
 * own Runtime with the same exit handler.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/post.hpp"
#include "asio/steady_timer.hpp"
#include "asio/use_awaitable.hpp"
#include "daemon/runtime.hpp"

namespace tq {
namespace {

// The precision argument bounds the print to size() bytes, since a string_view need not end in a
// null. _Exit skips static destructors and atexit handlers, which could otherwise run while other
// threads are still working.
[[noreturn]] void exit_with_message(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::_Exit(101);
}

TEST(Runtime, WorkersRunPostedWork) {
    auto runtime = Runtime::create(std::thread::hardware_concurrency(), exit_with_message);
    ASSERT_TRUE(runtime);
    std::promise<std::thread::id> ran;
    asio::post((*runtime)->workers().next(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

// Tasks still suspended at shutdown, on every worker, are destroyed,
// releasing what they hold (their sockets, in the daemon), instead of being
// leaked or resumed.
TEST(Runtime, ShutDownDestroysSuspendedTasks) {
    auto runtime = Runtime::create(std::thread::hardware_concurrency(), exit_with_message);
    ASSERT_TRUE(runtime);
    WorkerContexts& workers = (*runtime)->workers();
    std::vector<std::weak_ptr<int>> watches;
    std::vector<std::promise<void>> suspended(workers.size());
    for (auto& started : suspended) {
        auto held = std::make_shared<int>(0);
        // The test keeps only a weak reference. The strong one moves into the coroutine's lambda,
        // so expiry shows that the lambda was destroyed.
        watches.push_back(held);
        asio::co_spawn(
            workers.next(),
            [held = std::move(held), &started]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                started.set_value();
                co_await timer.async_wait(asio::use_awaitable);
            },
            asio::detached);
    }
    for (auto& started : suspended) {
        ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Rules out an early release, so that the expiry checked below can be put down to shut_down().
    for (const auto& watch : watches) EXPECT_FALSE(watch.expired());
    (*runtime)->shut_down();
    for (const auto& watch : watches) EXPECT_TRUE(watch.expired());
}

TEST(RuntimeDeathTest, ExceptionOnAWorkerEndsTheProcessWithStatus101) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters because a Runtime has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto runtime = Runtime::create(std::thread::hardware_concurrency(), exit_with_message);
            asio::post((*runtime)->workers().next(), [] { throw std::runtime_error("broken invariant"); });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        testing::ExitedWithCode(101), "broken invariant");
}

}  // namespace
}  // namespace tq
