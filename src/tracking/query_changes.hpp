#pragma once

#include "asio/awaitable.hpp"
#include "protocol/messages.hpp"
#include "tracking/commands.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

class WatcherHandle;

// Answers the paths of the root's history touched after the command's clock,
// or fresh when the history cannot vouch for that span; a new or lost root is
// registered first, as QueryDirty does. Reads the history only: the dirty set
// and the flag behind WarmingUp are QueryDirty's and stay as they are.
// A coroutine, as QueryDirty's; never called with the state lock held.
asio::awaitable<CommandAnswer> query_changes(const protocol::QueryChanges& command, DaemonState& state,
                                             WatcherHandle& watcher);

}  // namespace tq
