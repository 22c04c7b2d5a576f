#pragma once

#include <chrono>
#include <memory>

#include "asio/any_io_executor.hpp"
#include "asio/awaitable.hpp"
#include "asio/steady_timer.hpp"
#include "tracking/forget_roots.hpp"

namespace tq {

class DaemonState;
class WatcherHandle;

// The forgetting pass's timer and its stop, both used on the main thread only.
// A cancel alone would miss a wait that had just completed, and the loop
// would wait once more, holding the main context open until the next bound.
struct ForgetTimer {
    explicit ForgetTimer(const asio::any_io_executor& executor) : timer(executor) {}
    void stop() {
        is_stopped = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool is_stopped = false;
};

// Forgets the roots that `bounds` say are forgotten, each as soon as it is,
// until the timer is stopped. Runs on the main thread.
asio::awaitable<void> forget_roots_when_due(std::shared_ptr<ForgetTimer> timer, ForgetBounds bounds,
                                            std::shared_ptr<DaemonState> state,
                                            std::shared_ptr<WatcherHandle> watcher);

}  // namespace tq
