#pragma once

#include <string_view>

#include "tracking/commands.hpp"

namespace tq {

class ShutdownSignal;

// Decodes one request line, checks the nonce and executes the command.
// Synchronous; never called with the state lock held.
CommandAnswer handle_request(std::string_view line, std::string_view nonce, DaemonState& state,
                             WatcherHandle& watcher, ShutdownSignal& shutdown, ConnectionSnapshots& snapshots);

}  // namespace tq
