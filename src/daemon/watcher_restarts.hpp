#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "asio/any_io_executor.hpp"
#include "asio/awaitable.hpp"
#include "asio/steady_timer.hpp"
#include "base/result.hpp"
#include "platform/watcher.hpp"
#include "tracking/daemon_state.hpp"
#include "tracking/watcher_handle.hpp"

namespace tq {

// How long to wait before a new watcher is made: `first` after a watcher
// that ran for `steady_run`, twice the last wait after one that failed
// sooner (or could not be made), never more than `longest`.
struct RestartDelays {
    std::chrono::steady_clock::duration first = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration longest = std::chrono::seconds(30);
    std::chrono::steady_clock::duration steady_run = std::chrono::minutes(1);
};

// Makes the run's watchers, every one delivering to the state: the first,
// and a new one whenever the thread of the one in place ends with an error,
// on which every root is registered again. Waits grow while watchers keep
// failing, so that one that fails at once every time costs little; the roots
// answer WarmingUp meanwhile. Lives on one strand (the main context's), on
// which start(), stop() and the restarts run.
class WatcherRestarts : public std::enable_shared_from_this<WatcherRestarts> {
public:
    using MakeWatcher = std::function<Result<std::unique_ptr<Watcher>>(WatchCallback callback)>;

    WatcherRestarts(asio::any_io_executor executor, std::shared_ptr<DaemonState> state, MakeWatcher make,
                    RestartDelays delays = {});

    // Makes the first watcher, in the handle that every later one is put in.
    // Call once, on a WatcherRestarts owned by a std::shared_ptr.
    Result<std::shared_ptr<WatcherHandle>> start();

    // No watcher is made from now on; a wait under way ends.
    void stop();

private:
    WatchCallback callback();
    void on_watcher_stopped();
    void lengthen_delay();
    asio::awaitable<void> restart();

    asio::any_io_executor executor_;
    std::shared_ptr<DaemonState> state_;
    MakeWatcher make_;
    RestartDelays delays_;
    std::shared_ptr<WatcherHandle> handle_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration delay_{};
    std::chrono::steady_clock::time_point made_at_;
    bool is_restart_needed_ = false;
    bool is_restarting_ = false;
    bool is_stopped_ = false;
};

}  // namespace tq
