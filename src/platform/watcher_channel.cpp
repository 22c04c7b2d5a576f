#include "platform/watcher_channel.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

namespace tq::platform {

WatcherChannel::WatcherChannel(std::function<void()> wake, const WatchCallback& callback)
    : wake_(std::move(wake)), callback_(callback) {}

WatcherChannel::~WatcherChannel() { stop(); }

Result<void> WatcherChannel::start(std::function<void()> serve) {
    try {
        thread_ = std::thread([this, serve = std::move(serve)] { run(serve); });
    } catch (const std::system_error& error) {
        return os_error(error.code().value());
    }
    return {};
}

void WatcherChannel::stop() {
    {
        std::lock_guard lock(mutex_);
        is_stopping_ = true;
    }
    if (!thread_.joinable()) return;
    wake_();
    thread_.join();
}

WatcherChannel::Registration::~Registration() {
    if (done_) finish(Error("Error receiving from command channel", ErrorKind::Stopped));
}

void WatcherChannel::Registration::finish(Result<void> result) {
    WatchDone done = std::exchange(done_, nullptr);
    done(std::move(result));
}

// ---- callers' threads

void WatcherChannel::watch(NativeStringView root, WatchDone done) {
    {
        std::lock_guard lock(mutex_);
        if (is_serving_) {
            registrations_.emplace_back(NativeString(root), std::move(done));
            done = nullptr;
        }
    }
    if (done) {
        done(Error("Error sending to internal channel", ErrorKind::Stopped));
        return;
    }
    wake_();
}

void WatcherChannel::unwatch(NativeStringView root) {
    {
        std::lock_guard lock(mutex_);
        if (!is_serving_) return;
        registrations_.push_back(Registration::removal(NativeString(root)));
    }
    wake_();
}

void WatcherChannel::sync(NativeStringView root, SyncDone done) {
    {
        std::lock_guard lock(mutex_);
        if (is_serving_) {
            sync_waiters_.push_back({++syncs_requested_, NativeString(root), std::move(done)});
            done = nullptr;
        }
    }
    if (done) {
        deliver_stopped_failure();
        done();
        return;
    }
    wake_();
}

void WatcherChannel::deliver_stopped_failure() {
    std::lock_guard lock(stopped_delivery_mutex_);
    try {
        callback_(WatchFailure{WatchError{WatchErrorKind::Generic, "The watcher's thread has stopped.", {}}});
    } catch (...) {
    }
}

// ---- the watcher's thread

void WatcherChannel::run(const std::function<void()>& serve) {
    std::string failure = "it returned";
    try {
        serve();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "an unknown error";
    }
    // Callers are told through the channel, and every later sync flags the
    // roots, since nothing is watched now. A thread that ended by itself is
    // reported first, while the channel still serves, so that no sync
    // completes before it. (A registration under way when the thread failed
    // has failed already, as the stack unwound.)
    bool is_stopped_by_caller = false;
    {
        std::lock_guard lock(mutex_);
        is_stopped_by_caller = is_stopping_;
    }
    if (!is_stopped_by_caller) {
        try {
            callback_(WatcherStopped{WatchError{WatchErrorKind::Generic, "The watcher's thread ended: " + failure, {}}});
        } catch (...) {
        }
    }
    std::deque<Registration> registrations;
    std::deque<SyncWaiter> waiters;
    {
        std::lock_guard lock(mutex_);
        is_serving_ = false;
        registrations.swap(registrations_);
        waiters.swap(sync_waiters_);
    }
    // The waiting syncs vouch for nothing either: the roots are flagged
    // before any of them completes. The registrations fail as they go.
    if (!waiters.empty()) deliver_stopped_failure();
    for (SyncWaiter& waiter : waiters) waiter.done();
}

std::optional<WatcherChannel::Requests> WatcherChannel::take() {
    std::lock_guard lock(mutex_);
    if (is_stopping_) return std::nullopt;
    Requests requests;
    requests.sync_target = syncs_requested_.load();
    requests.syncs_completed = syncs_completed_;
    requests.registrations.swap(registrations_);
    // Cleared before anything is read, so that a sync finding the OS queue
    // empty knows whether what left it was delivered.
    is_caught_up_ = false;
    return requests;
}

WatcherChannel::Requests WatcherChannel::begin_drain() {
    std::lock_guard lock(mutex_);
    Requests requests;
    requests.sync_target = syncs_requested_.load();
    requests.syncs_completed = syncs_completed_;
    is_caught_up_ = false;
    return requests;
}

bool WatcherChannel::is_free_sync_asked_after(std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    for (auto waiter = sync_waiters_.rbegin(); waiter != sync_waiters_.rend() && waiter->ticket > seen; ++waiter) {
        if (!is_held_locked(waiter->root)) return true;
    }
    return false;
}

bool WatcherChannel::settle(std::uint64_t completed, std::vector<NativeString> held) {
    std::vector<SyncDone> done;
    bool is_held_waiting = false;
    {
        std::lock_guard lock(mutex_);
        is_caught_up_ = true;
        held_roots_ = std::move(held);
        syncs_completed_ = std::max(syncs_completed_, completed);
        // The held stay in ticket order, ahead of those not covered yet.
        std::deque<SyncWaiter> waiting;
        for (SyncWaiter& waiter : sync_waiters_) {
            if (waiter.ticket <= syncs_completed_ && !is_held_locked(waiter.root)) {
                done.push_back(std::move(waiter.done));
            } else {
                is_held_waiting = is_held_waiting || waiter.ticket <= syncs_completed_;
                waiting.push_back(std::move(waiter));
            }
        }
        sync_waiters_.swap(waiting);
    }
    for (SyncDone& waiter : done) waiter();
    return is_held_waiting;
}

void WatcherChannel::finish_drain(std::uint64_t completed, std::vector<NativeString> unsynced) {
    std::vector<SyncDone> done;
    {
        std::lock_guard lock(mutex_);
        is_caught_up_ = true;
        held_roots_ = std::move(unsynced);
        done = complete_syncs_locked(completed);
    }
    for (SyncDone& waiter : done) waiter();
}

void WatcherChannel::complete_syncs(std::uint64_t completed) {
    std::vector<SyncDone> done;
    {
        std::lock_guard lock(mutex_);
        done = complete_syncs_locked(completed);
    }
    for (SyncDone& waiter : done) waiter();
}

void WatcherChannel::complete_covered_syncs(const IsCovered& is_covered) {
    // The tickets are asked unlocked, so the waiters are taken out and those
    // still uncovered put back in front, in ticket order, ahead of any given
    // out meanwhile.
    std::deque<SyncWaiter> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(sync_waiters_);
    }
    std::deque<SyncWaiter> uncovered;
    std::vector<SyncDone> done;
    for (SyncWaiter& waiter : waiting) {
        if (is_covered(waiter.ticket, waiter.root)) {
            done.push_back(std::move(waiter.done));
        } else {
            uncovered.push_back(std::move(waiter));
        }
    }
    {
        std::lock_guard lock(mutex_);
        sync_waiters_.insert(sync_waiters_.begin(), std::make_move_iterator(uncovered.begin()),
                             std::make_move_iterator(uncovered.end()));
    }
    for (SyncDone& waiter : done) waiter();
}

std::vector<SyncDone> WatcherChannel::complete_syncs_locked(std::uint64_t completed) {
    syncs_completed_ = std::max(syncs_completed_, completed);
    std::vector<SyncDone> done;
    while (!sync_waiters_.empty() && sync_waiters_.front().ticket <= syncs_completed_) {
        done.push_back(std::move(sync_waiters_.front().done));
        sync_waiters_.pop_front();
    }
    return done;
}

void WatcherChannel::answer(Requests& requests, const RegisterRoot& register_root,
                            const UnregisterRoot& unregister_root) {
    // Each is taken off before it is carried out, so that one the thread
    // fails during is still dropped, and told, with the rest.
    while (!requests.registrations.empty()) {
        Registration registration = std::move(requests.registrations.front());
        requests.registrations.pop_front();
        if (registration.is_removal()) {
            unregister_root(registration.root());
        } else {
            registration.finish(register_root(registration.root()));
        }
    }
}

}  // namespace tq::platform
