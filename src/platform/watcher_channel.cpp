#include "platform/watcher_channel.hpp"

#include <algorithm>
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

// ---- callers' threads

Result<void> WatcherChannel::watch(NativeStringView root) {
    Registration registration{NativeString(root), std::nullopt};
    std::unique_lock lock(mutex_);
    if (!is_serving_) return Error("Error sending to internal channel");
    registrations_.push_back(&registration);
    lock.unlock();
    wake_();
    lock.lock();
    answered_.wait(lock, [&] { return registration.result.has_value() || !is_serving_; });
    if (registration.result) return std::move(*registration.result);
    registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), &registration),
                         registrations_.end());
    return Error("Error receiving from command channel");
}

void WatcherChannel::sync_with_ticket(std::unique_lock<std::mutex> lock) {
    if (!is_serving_) {
        lock.unlock();
        deliver_stopped_failure();
        return;
    }
    std::uint64_t ticket = ++syncs_requested_;
    lock.unlock();
    wake_();
    lock.lock();
    answered_.wait(lock, [&] { return syncs_completed_ >= ticket || !is_serving_; });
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
    try {
        serve();
    } catch (...) {
        // Ends the thread; callers are told through the channel, and every
        // later sync flags the roots, since nothing is watched now.
    }
    std::lock_guard lock(mutex_);
    is_serving_ = false;
    answered_.notify_all();
}

std::optional<WatcherChannel::Requests> WatcherChannel::take() {
    std::lock_guard lock(mutex_);
    if (is_stopping_) return std::nullopt;
    Requests requests;
    requests.sync_target = syncs_requested_;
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
    requests.sync_target = syncs_requested_;
    requests.syncs_completed = syncs_completed_;
    is_caught_up_ = false;
    return requests;
}

std::uint64_t WatcherChannel::syncs_requested() {
    std::lock_guard lock(mutex_);
    return syncs_requested_;
}

void WatcherChannel::finish_drain(std::uint64_t completed, bool is_caught_up) {
    std::lock_guard lock(mutex_);
    is_caught_up_ = is_caught_up;
    complete_syncs_locked(completed);
}

void WatcherChannel::complete_syncs(std::uint64_t completed) {
    std::lock_guard lock(mutex_);
    complete_syncs_locked(completed);
}

void WatcherChannel::complete_syncs_locked(std::uint64_t completed) {
    syncs_completed_ = std::max(syncs_completed_, completed);
    answered_.notify_all();
}

void WatcherChannel::answer(const Requests& requests, const RegisterRoot& register_root) {
    for (Registration* registration : requests.registrations) {
        Result<void> result = register_root(registration->root);
        std::lock_guard lock(mutex_);
        registration->result = std::move(result);
        answered_.notify_all();
    }
}

}  // namespace tq::platform
