#pragma once

#include <cstddef>
#include <optional>

#include "asio/awaitable.hpp"
#include "daemon/command_line.hpp"
#include "server/worker_contexts.hpp"
#include "base/result.hpp"

namespace tq {

// The daemon's main routine: start-up, the accept loop, shutdown. Runs on the
// main thread's context; connection tasks run on `workers`. The process may
// hold `descriptor_limit` descriptors (nothing: no such limit), which bounds
// the connections served at once. Returns success only after a Shutdown
// request, an error only from start-up.
asio::awaitable<Result<void>> run_daemon(DaemonCli cli, WorkerContexts& workers,
                                         std::optional<std::size_t> descriptor_limit);

}  // namespace tq
