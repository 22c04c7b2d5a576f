#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "asio/executor_work_guard.hpp"
#include "asio/io_context.hpp"
#include "server/worker_contexts.hpp"
#include "base/result.hpp"

namespace tq {

// The asynchronous runtime: worker contexts, each run by its own thread, and
// the main thread's own context on which the daemon's main routine is driven.
class Runtime {
public:
    // Called on a worker thread whose run loop let an exception escape; it
    // must end the process and never return.
    using FatalHandler = std::function<void(std::string_view message)>;

    // Starts `worker_count` worker threads (at least one). The error's
    // message is the system's.
    static Result<std::unique_ptr<Runtime>> create(std::size_t worker_count, FatalHandler on_fatal);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::io_context& main_context() { return *main_; }
    WorkerContexts& workers() { return *workers_; }

    // Stops the workers and joins their threads, then destroys what is still
    // queued or suspended on any context, which closes its sockets. All
    // contexts are gone afterwards. Idempotent.
    void shut_down();

private:
    explicit Runtime(FatalHandler on_fatal) : on_fatal_(std::move(on_fatal)) {}
    void start_workers();

    FatalHandler on_fatal_;
    std::unique_ptr<asio::io_context> main_;
    std::unique_ptr<WorkerContexts> workers_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_workers_;
    std::vector<std::thread> threads_;
};

}  // namespace tq
