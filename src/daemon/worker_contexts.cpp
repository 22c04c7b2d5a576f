#include "daemon/worker_contexts.hpp"

#include <algorithm>

#include "asio/steady_timer.hpp"

namespace tq {

// A concurrency hint of 1 tells each scheduler that one thread runs it.
// Each context's reactor (an epoll set, an eventfd and a timerfd) is made
// here, by a first timer, rather than by the first connection given to the
// context: out of descriptors later, an accept fails, not the daemon.
WorkerContexts::WorkerContexts(std::size_t count) {
    const std::size_t made = std::max<std::size_t>(count, 1);
    contexts_.reserve(made);
    for (std::size_t i = 0; i < made; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        asio::steady_timer reactor_maker(*contexts_.back());
    }
}

asio::io_context& WorkerContexts::next() {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace tq
