/*
 * Holds either a stored permit or one waiting completion, both under the mutex. Completions are
 * moved out and called after the lock is released, so what they do cannot block on it.
 */
#include "server/shutdown_signal.hpp"

namespace tq {

void ShutdownSignal::raise() {
    Completion woken;
    {
        std::lock_guard lock(mutex_);
        if (waiter_id_ == 0) {
            permit_ = true;
            return;
        }
        woken = std::move(waiter_);
        waiter_ = nullptr;
        waiter_id_ = 0;
    }
    woken(asio::error_code{});
}

std::uint64_t ShutdownSignal::begin_wait(Completion completion) {
    {
        std::lock_guard lock(mutex_);
        if (!permit_) {
            waiter_ = std::move(completion);
            // Counting up first keeps 0 free for "nobody waits", and a fresh number keeps a late
            // abandon of an older wait from ending this one.
            waiter_id_ = ++next_id_;
            return waiter_id_;
        }
        permit_ = false;
    }
    completion(asio::error_code{});
    return 0;
}

void ShutdownSignal::abandon(std::uint64_t id) {
    Completion abandoned;
    {
        std::lock_guard lock(mutex_);
        // The wait may have been woken already; then the permit is its.
        if (waiter_id_ != id) return;
        abandoned = std::move(waiter_);
        waiter_ = nullptr;
        waiter_id_ = 0;
    }
    abandoned(asio::error::operation_aborted);
}

}  // namespace tq
