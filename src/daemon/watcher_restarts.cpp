/*
 * Keeps a filesystem watcher running by replacing it after its thread ends with an error.
 * Deliveries go to the state on the watcher's own thread; the one that reports the end also posts
 * to the executor, where the delay is chosen and a single coroutine waits, makes a new watcher and
 * swaps it into the shared handle.
 */
#include "daemon/watcher_restarts.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/post.hpp"
#include "asio/use_awaitable.hpp"
#include "tracking/event_intake.hpp"
#include "tracking/watcher_replacement.hpp"

namespace tq {

WatcherRestarts::WatcherRestarts(asio::any_io_executor executor, std::shared_ptr<DaemonState> state,
                                 MakeWatcher make, RestartDelays delays)
    : executor_(executor), state_(std::move(state)), make_(std::move(make)), delays_(delays), timer_(executor) {}

Result<std::shared_ptr<WatcherHandle>> WatcherRestarts::start() {
    auto watcher = make_(callback());
    if (!watcher) return std::move(watcher).error();
    made_at_ = std::chrono::steady_clock::now();
    handle_ = std::make_shared<WatcherHandle>(std::move(*watcher));
    return handle_;
}

void WatcherRestarts::stop() {
    is_stopped_ = true;
    timer_.cancel();
}

// Called on the watcher's thread. The restart is posted, never run there:
// destroying the watcher joins that very thread.
WatchCallback WatcherRestarts::callback() {
    // Holds this object weakly, so a late delivery neither keeps it alive nor touches it once it
    // is gone.
    return [state = state_, weak = weak_from_this(), executor = executor_](WatchDelivery delivery) {
        // Read first, because the delivery is moved away by the next statement.
        const bool has_stopped = std::holds_alternative<WatcherStopped>(delivery);
        on_watch_event(*state, std::move(delivery));
        if (!has_stopped) return;
        asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->on_watcher_stopped();
        });
    };
}

void WatcherRestarts::on_watcher_stopped() {
    if (is_stopped_) return;
    if (std::chrono::steady_clock::now() - made_at_ >= delays_.steady_run) {
        delay_ = delays_.first;
    } else {
        lengthen_delay();
    }
    is_restart_needed_ = true;
    // A restart already running sees the flag set above and loops again, so a replacement that
    // ends during the swap is not missed and two coroutines never share the timer.
    if (std::exchange(is_restarting_, true)) return;
    asio::co_spawn(executor_, restart(), asio::detached);
}

// The inner max lifts the initial zero, which doubling would leave at zero. With the default
// delays the waits go 100 ms, 200 ms, 400 ms and on to 25.6 s, then stay at 30 s.
void WatcherRestarts::lengthen_delay() { delay_ = std::min(std::max(delays_.first, delay_ * 2), delays_.longest); }

asio::awaitable<void> WatcherRestarts::restart() {
    auto self = shared_from_this();
    while (is_restart_needed_ && !is_stopped_) {
        is_restart_needed_ = false;
        timer_.expires_after(delay_);
        // A cancelled wait comes back as a value rather than an exception; the stop flag is what
        // ends the loop.
        co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (is_stopped_) break;
        // Read before the replacement is made, whose thread may end at once.
        const std::uint64_t changes = watcher_changes(*state_);
        auto replacement = make_(callback());
        if (!replacement) {
            lengthen_delay();
            // No thread exists to report this failure, so the loop asks itself for another try.
            is_restart_needed_ = true;
            continue;
        }
        made_at_ = std::chrono::steady_clock::now();
        co_await replace_watcher(*state_, *handle_, std::move(*replacement), changes);
    }
    is_restarting_ = false;
}

}  // namespace tq
