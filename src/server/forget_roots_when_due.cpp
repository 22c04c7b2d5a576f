#include "server/forget_roots_when_due.hpp"

#include <chrono>
#include <utility>

#include "asio/experimental/as_tuple.hpp"
#include "asio/post.hpp"
#include "asio/use_awaitable.hpp"
#include "tracking/daemon_state.hpp"
#include "tracking/watcher_handle.hpp"

namespace tq {

namespace {

// Lets whatever makes a root forgettable sooner wake the pass, from any
// thread: the wait is cut short on the main thread, and the pass plans again.
void wake_on_sooner_forgetting(DaemonState& state, const std::shared_ptr<ForgetTimer>& timer) {
    auto guard = state.lock();
    if (!guard) return;
    guard->data().forget_sooner = [weak = std::weak_ptr<ForgetTimer>(timer), executor = timer->timer.get_executor()] {
        asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->timer.cancel();
        });
    };
}

void stop_waking(DaemonState& state) {
    if (auto guard = state.lock()) guard->data().forget_sooner = nullptr;
}

}  // namespace

asio::awaitable<void> forget_roots_when_due(std::shared_ptr<ForgetTimer> timer, ForgetBounds bounds,
                                            std::shared_ptr<DaemonState> state,
                                            std::shared_ptr<WatcherHandle> watcher) {
    wake_on_sooner_forgetting(*state, timer);
    while (!timer->is_stopped) {
        // An idle daemon sleeps until a root could be forgotten, not on a
        // period: with no root that may be for ever (Asio's reactor still
        // looks at its clock every five minutes while a timer waits).
        ForgetPass pass = forget_roots(*state, *watcher, bounds);
        timer->timer.expires_at(pass.next.value_or(std::chrono::steady_clock::time_point::max()));
        // Cut short by a sooner bound, it plans again.
        co_await timer->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    stop_waking(*state);
}

}  // namespace tq
