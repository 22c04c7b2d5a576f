#include "server/worker_contexts.hpp"

#include <algorithm>

#include "asio/ip/tcp.hpp"

namespace tq {

namespace {

// The workers' reactors hold at most one in this many of the descriptors
// the process may hold.
constexpr std::size_t LIMIT_PER_WORKER_DESCRIPTOR = 8;

}  // namespace

std::size_t worker_count(std::optional<std::size_t> descriptor_limit, std::size_t hardware_threads) {
    std::size_t count = hardware_threads;
    if (descriptor_limit) {
        count = std::min(count, *descriptor_limit / (LIMIT_PER_WORKER_DESCRIPTOR * DESCRIPTORS_PER_WORKER));
    }
    return std::max<std::size_t>(count, 1);
}

// A concurrency hint of 1 tells each scheduler that one thread runs it.
// Each context's reactor (an epoll set, an eventfd and a timerfd) is made
// here, by a first socket object, rather than by the first connection given
// to the context: out of descriptors later, an accept fails, not the daemon.
// (Not by a timer: on Windows that starts a timer thread per context, and
// under Wine tearing those down after a failed start-up ended the process
// before it could report why.)
WorkerContexts::WorkerContexts(std::size_t count) {
    const std::size_t made = std::max<std::size_t>(count, 1);
    contexts_.reserve(made);
    for (std::size_t i = 0; i < made; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        asio::ip::tcp::socket reactor_maker(*contexts_.back());
    }
}

asio::io_context& WorkerContexts::next() {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace tq
