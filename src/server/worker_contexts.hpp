#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "asio/io_context.hpp"

namespace tq {

// Each worker context's reactor holds three descriptors (an epoll set, an
// eventfd and a timerfd) for the whole run.
inline constexpr std::size_t DESCRIPTORS_PER_WORKER = 3;

// How many worker threads to run on `hardware_threads` in a process that may
// hold `descriptor_limit` descriptors (nothing: no such limit): one per
// hardware thread, but their reactors at most an eighth of the limit, so that
// under a low limit they leave the connections and the watcher their room.
// At least one.
std::size_t worker_count(std::optional<std::size_t> descriptor_limit, std::size_t hardware_threads);

// The workers' contexts, one per worker thread. A connection lives on one
// context, so its handlers never run at once and never pass through a queue
// that other threads contend for.
class WorkerContexts {
public:
    // Makes `count` contexts (at least one), each to be run by one thread.
    // Throws std::system_error when the system refuses one.
    explicit WorkerContexts(std::size_t count);

    WorkerContexts(const WorkerContexts&) = delete;
    WorkerContexts& operator=(const WorkerContexts&) = delete;

    // The contexts in turn, so connections spread evenly. Safe from any
    // thread.
    asio::io_context& next();

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& operator[](std::size_t index) { return *contexts_[index]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace tq
