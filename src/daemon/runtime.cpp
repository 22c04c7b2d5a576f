/*
 * Builds the daemon's contexts, runs each worker context on a thread of its own, and takes
 * everything down again. The main context gets no thread here: its caller runs it. The failure
 * path of creation and the destructor go through the same shutdown.
 */
#include "daemon/runtime.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"

namespace tq {

namespace {

// Codes of any other category are not system error numbers, so only their text is kept.
Error system_error_value(const std::system_error& error) {
    if (error.code().category() == std::system_category() || error.code().category() == std::generic_category()) {
        return platform::os_error(error.code().value());
    }
    return Error(error.what());
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t worker_count, FatalHandler on_fatal) {
    std::unique_ptr<Runtime> runtime(new Runtime(std::move(on_fatal)));
    try {
        runtime->main_ = std::make_unique<asio::io_context>();
        runtime->workers_ = std::make_unique<WorkerContexts>(worker_count);
        runtime->start_workers();
    } catch (const std::system_error& error) {
        // Joins the threads started before the failure; the destructor's second call then finds
        // nothing left.
        runtime->shut_down();
        return system_error_value(error);
    }
    return runtime;
}

void Runtime::start_workers() {
    for (std::size_t i = 0; i < workers_->size(); ++i) {
        asio::io_context& context = (*workers_)[i];
        // Without the guard, run() would return at once on a context that has no work yet.
        keep_workers_.push_back(asio::make_work_guard(context));
        threads_.emplace_back([this, &context] {
            try {
                context.run();
            } catch (const std::exception& error) {
                on_fatal_(std::string("fatal error on a worker thread: ") + error.what());
            } catch (...) {
                on_fatal_("fatal error on a worker thread");
            }
        });
    }
}

void Runtime::shut_down() {
    keep_workers_.clear();
    if (workers_) {
        // Dropping the guards only lets idle loops end; stop() also ends those with work pending,
        // so that the joins return.
        for (std::size_t i = 0; i < workers_->size(); ++i) (*workers_)[i].stop();
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    workers_.reset();
    main_.reset();
}

Runtime::~Runtime() { shut_down(); }

}  // namespace tq
