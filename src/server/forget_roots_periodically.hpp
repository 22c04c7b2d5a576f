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

// How often the roots are looked over: a fraction of the shorter bound, so a
// root goes at most that much later than its bound says, and at least once a
// minute.
std::chrono::steady_clock::duration forget_period(const ForgetBounds& bounds);

// The periodic pass's timer and its stop, both used on the main thread only.
// A cancel alone would miss a wait that had just completed, and the loop
// would wait once more, holding the main context open for a whole period.
struct ForgetTimer {
    explicit ForgetTimer(const asio::any_io_executor& executor) : timer(executor) {}
    void stop() {
        is_stopped = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool is_stopped = false;
};

// Forgets the roots that `bounds` say are forgotten, once every
// forget_period(), until the timer is stopped. Runs on the main thread.
asio::awaitable<void> forget_roots_periodically(std::shared_ptr<ForgetTimer> timer, ForgetBounds bounds,
                                                std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<WatcherHandle> watcher);

}  // namespace tq
