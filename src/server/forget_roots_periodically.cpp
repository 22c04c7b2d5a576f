/*
 * Waits on a timer in a loop and runs one forgetting pass over the roots after each completed
 * wait. The period is worked out once, before the first wait, so the first pass comes a full
 * period after the start. Stopping the shared timer ends the loop.
 */
#include "server/forget_roots_periodically.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "asio/experimental/as_tuple.hpp"
#include "asio/use_awaitable.hpp"
#include "tracking/daemon_state.hpp"
#include "tracking/watcher_handle.hpp"

namespace tq {

namespace {

constexpr std::chrono::steady_clock::duration LONGEST_PERIOD = std::chrono::minutes(1);
constexpr std::chrono::steady_clock::duration SHORTEST_PERIOD = std::chrono::milliseconds(10);
constexpr int PERIODS_PER_BOUND = 4;

}  // namespace

std::chrono::steady_clock::duration forget_period(const ForgetBounds& bounds) {
    // A lost bound of 2 minutes gives 30 seconds, and an idle bound of 20 seconds then lowers that
    // to 5. An idle bound of zero sets no limit.
    auto period = std::min(LONGEST_PERIOD, bounds.lost / PERIODS_PER_BOUND);
    if (bounds.idle.count() > 0) period = std::min(period, bounds.idle / PERIODS_PER_BOUND);
    return std::max(period, SHORTEST_PERIOD);
}

asio::awaitable<void> forget_roots_periodically(std::shared_ptr<ForgetTimer> timer, ForgetBounds bounds,
                                                std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<WatcherHandle> watcher) {
    const auto period = forget_period(bounds);
    while (!timer->is_stopped) {
        timer->timer.expires_after(period);
        auto [error] = co_await timer->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error || timer->is_stopped) co_return;
        forget_roots(*state, *watcher, bounds);
    }
}

}  // namespace tq
