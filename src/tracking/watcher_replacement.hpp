#pragma once

#include <cstdint>
#include <memory>

#include "asio/awaitable.hpp"
#include "platform/watcher.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

class WatcherHandle;

// What a replacement must be made after: the count of the watchers that
// ended and of those put in their place so far. Zero when the state lock is
// broken.
std::uint64_t watcher_changes(DaemonState& state);

// Puts `replacement` in the place of the watcher whose thread ended, then
// registers again on it, one at a time, every root that waits for it; each
// answers WarmingUp first, for what changed while nothing watched it.
// `changes` is what watcher_changes() gave before the replacement was made:
// when the replacement's own thread has ended by the time it is in place,
// the roots wait on for the next. Ends when every registration has, or the
// watcher's thread ended again. A coroutine; never called with the state
// lock held.
asio::awaitable<void> replace_watcher(DaemonState& state, WatcherHandle& watcher,
                                      std::unique_ptr<Watcher> replacement, std::uint64_t changes);

}  // namespace tq
