#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "asio/awaitable.hpp"
#include "base/error.hpp"
#include "protocol/messages.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

class WatcherHandle;

// What one connection remembers between its requests: per root, the event
// sequence number its last DirtyPaths answer was cut at, and the root of its
// latest WarmingUp answer.
struct ConnectionSnapshots {
    std::unordered_map<NativePath, std::uint64_t, NativePathHash> cut_at;
    std::optional<NativePath> warming_up_root;
};

// A command's answer; nothing only for the internal fault of a broken state
// lock, which ends the connection without an answer.
using CommandAnswer = std::optional<protocol::DaemonResponse>;

// The answer to a command whose registration of `root` failed.
protocol::Error watch_failure(const NativePath& root, const Error& error);

// The commands that read or change the tracked roots, never called with the
// state lock held. Those that may wait for the watcher are coroutines, run on
// the connection's executor; the arguments must outlive the wait.
CommandAnswer ping(DaemonState& state);
asio::awaitable<CommandAnswer> query_dirty(const protocol::QueryDirty& command, DaemonState& state,
                                           WatcherHandle& watcher, ConnectionSnapshots& snapshots);
CommandAnswer reset_dirty(const protocol::ResetDirty& command, DaemonState& state);
asio::awaitable<CommandAnswer> prune_clean(const protocol::PruneClean& command, DaemonState& state,
                                           WatcherHandle& watcher, const ConnectionSnapshots& snapshots);

// The connection's latest WarmingUp answer reached no client. That answer may
// have emptied its root's dirty set and cleared the root's flag, so the root
// is flagged again: its next QueryDirty answers WarmingUp in its place. A
// flag set again is always safe, so every WarmingUp is undone alike, also one
// that cleared nothing. Never called with the state lock held.
void flag_undelivered_warming_up(DaemonState& state, ConnectionSnapshots& snapshots);

}  // namespace tq
