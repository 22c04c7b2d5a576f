#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "asio/any_io_executor.hpp"
#include "asio/associated_cancellation_slot.hpp"
#include "asio/associated_executor.hpp"
#include "asio/async_result.hpp"
#include "asio/error.hpp"
#include "asio/error_code.hpp"
#include "asio/execution/outstanding_work.hpp"
#include "asio/post.hpp"
#include "asio/prefer.hpp"

namespace tq {

// A notification that stores at most one permit. The Shutdown command raises
// it from a worker thread; the accept loop waits for it on the main thread.
//
// Asio's own channel would fit, but the one in Asio 1.22 forgets its buffer
// when a waiting receive is cancelled: a raise after an abandoned wait would
// be lost until the next wait began.
class ShutdownSignal {
public:
    // `executor` runs the completions of waits whose handler names none.
    explicit ShutdownSignal(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Wakes the waiter, or stores the permit when nobody waits. Raising while
    // a permit is stored changes nothing. Safe from any thread.
    void raise();

    // Completes with no error once a permit is there, consuming it; with
    // operation_aborted when the wait is cancelled first, consuming nothing.
    // A wait that completed has taken the permit, and its caller must raise
    // again if it does not act on it. One wait at a time.
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(asio::error_code)>(
            [this](auto handler) { start_wait(std::move(handler)); }, token);
    }

private:
    using Completion = std::function<void(asio::error_code)>;

    template <class Handler>
    void start_wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The pending wait keeps the executor's context running, as an I/O
        // operation would.
        auto executor = asio::prefer(asio::get_associated_executor(handler, executor_),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        Completion completion = [shared, executor](asio::error_code error) {
            asio::post(executor, [shared, error] { std::move(*shared)(error); });
        };
        const std::uint64_t id = begin_wait(std::move(completion));
        if (id != 0 && slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { abandon(id); });
        }
    }

    // Completes the wait at once when a permit is stored (and gives 0), else
    // keeps it and gives its number.
    std::uint64_t begin_wait(Completion completion);
    void abandon(std::uint64_t id);

    asio::any_io_executor executor_;
    std::mutex mutex_;
    bool permit_ = false;       // guarded by mutex_
    Completion waiter_;         // guarded by mutex_
    std::uint64_t waiter_id_ = 0;  // guarded by mutex_; 0 while nobody waits
    std::uint64_t next_id_ = 0;    // guarded by mutex_
};

}  // namespace tq
