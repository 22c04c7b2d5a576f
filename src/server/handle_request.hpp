#pragma once

#include <string_view>

#include "asio/awaitable.hpp"
#include "tracking/commands.hpp"

namespace tq {

class ShutdownSignal;

// Decodes one request line, checks the nonce and executes the command, on
// the connection's executor; never called with the state lock held. Sets
// `authenticated` when the line carries the right nonce, whatever else it
// holds. `line` and `authenticated` must outlive the call.
asio::awaitable<CommandAnswer> handle_request(std::string_view line, std::string_view nonce, DaemonState& state,
                                              WatcherHandle& watcher, ShutdownSignal& shutdown,
                                              ConnectionSnapshots& snapshots, bool& authenticated);

}  // namespace tq
