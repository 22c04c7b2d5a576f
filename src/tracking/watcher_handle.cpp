#include "tracking/watcher_handle.hpp"

#include <exception>
#include <utility>

#include "asio/async_result.hpp"
#include "asio/executor_work_guard.hpp"
#include "asio/post.hpp"
#include "asio/use_awaitable.hpp"

namespace tq {
namespace {

// Turns a task's completion handler into the watcher's `done`, which the
// watcher's thread calls: the handler runs on the task's own executor, never
// on that thread, and the executor counts the wait as work meanwhile. The
// watcher copies its callbacks, so the handler, which only moves, is shared.
template <class Handler>
auto resume_on_own_executor(Handler handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    return [work = std::move(work), shared = std::make_shared<Handler>(std::move(handler))](auto... outcome) mutable {
        auto executor = work.get_executor();
        asio::post(executor, [work = std::move(work), shared = std::move(shared),
                              ... outcome = std::move(outcome)]() mutable { std::move(*shared)(std::move(outcome)...); });
    };
}

}  // namespace

WatcherHandle::WatcherHandle(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}

std::shared_ptr<Watcher> WatcherHandle::current() {
    std::lock_guard lock(mutex_);
    return watcher_;
}

bool WatcherHandle::replace(std::unique_ptr<Watcher> replacement) {
    std::shared_ptr<Watcher> put_aside(std::move(replacement));
    bool is_replaced = false;
    {
        std::lock_guard lock(mutex_);
        if (!is_stopped_) {
            std::swap(watcher_, put_aside);
            is_replaced = true;
        }
    }
    // Stopped here, outside every lock, which joins the ended thread of the
    // one replaced: a call still using it may be the last to let it go, and
    // under the state lock, which that thread may still be waiting for.
    put_aside->stop();
    return is_replaced;
}

void WatcherHandle::stop() {
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        is_stopped_ = true;
        watcher = watcher_;
    }
    watcher->stop();
}

// The exception of a registration that throws reaches the task through the
// handler, which rethrows it there, like any other completion. The root is
// copied: the request starts only once the task awaits it.
asio::awaitable<Result<void>> WatcherHandle::watch(NativeStringView root) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result<void>)>(
        [this, root = NativeString(root)](auto handler) {
            auto resume = resume_on_own_executor(std::move(handler));
            if (broken_.load(std::memory_order_acquire)) {
                resume(std::exception_ptr(), Result<void>());
                return;
            }
            try {
                current()->watch(root, [resume](Result<void> result) mutable {
                    resume(std::exception_ptr(), std::move(result));
                });
            } catch (...) {
                broken_.store(true, std::memory_order_release);
                resume(std::current_exception(), Result<void>());
            }
        },
        asio::use_awaitable);
}

asio::awaitable<void> WatcherHandle::sync(NativeStringView root) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, root = NativeString(root)](auto handler) {
            current()->sync(root, resume_on_own_executor(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace tq
