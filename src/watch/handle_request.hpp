#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ipc/messages.hpp"
#include "watch/daemon_state.hpp"

namespace tq {

class WatcherHandle;
class ShutdownSignal;

// What one connection remembers between its requests: per root, the event
// sequence number its last DirtyPaths answer was cut at.
struct ConnectionSnapshots {
    std::unordered_map<NativePath, std::uint64_t, NativePathHash> cut_at;
};

// Decodes one request line, checks the nonce and executes the command.
// Gives nothing only for the internal fault of a broken state lock, which
// ends the connection without an answer. Synchronous; never called with the
// state lock held.
std::optional<ipc::DaemonResponse> handle_request(std::string_view line, std::string_view nonce,
                                                  DaemonState& state, WatcherHandle& watcher,
                                                  ShutdownSignal& shutdown,
                                                  ConnectionSnapshots& snapshots);

}  // namespace tq
