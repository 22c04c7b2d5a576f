#include "watch/handle_request.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/nonce.hpp"
#include "daemon/shutdown_signal.hpp"
#include "daemon/watcher_handle.hpp"
#include "ipc/decode.hpp"
#include "ipc/encode.hpp"
#include "platform/process.hpp"
#include "watch/resolve_repo_root.hpp"

namespace tq {
namespace {

using Response = std::optional<ipc::DaemonResponse>;

const char* const MALFORMED_REQUEST = "Malformed IPC JSON";
const char* const WRONG_NONCE = "Invalid daemon authentication nonce";

NativePath record_key(const std::string& repo_root) { return NativePath(resolve_repo_root(repo_root)); }

Response ping(DaemonState& state) {
    std::uint64_t watched_repos = 0;
    if (auto guard = state.lock()) watched_repos = guard->data().repos.size();
    return ipc::Pong{platform::current_process_id(), watched_repos};
}

// Most paths encode shorter than this; the list grows for the others.
constexpr std::size_t ENCODED_PATH_BYTES = 64;

void clear_dirty(RepoState& repo) {
    repo.dirty.clear();
    repo.encoded_dirty.reset();
}

// The answer for a known record that needs no registration, taken under the
// state lock. While the dirty set stays as it is, answers share its encoded
// list, so the lock is held for a pointer copy.
ipc::DaemonResponse answer_known_locked(StateData& data, const NativePath& root, RepoState& repo,
                                        ConnectionSnapshots& snapshots) {
    if (repo.needs_rescan) {
        repo.needs_rescan = false;
        clear_dirty(repo);
        return ipc::WarmingUp{};
    }
    if (!repo.encoded_dirty) {
        std::string list;
        list.reserve(2 + repo.dirty.size() * ENCODED_PATH_BYTES);
        // A projection rather than std::views::keys, which clang 14 cannot
        // build against libstdc++ 12.
        ipc::append_path_list(repo.dirty, list, [](const auto& entry) -> const std::string& { return entry.first; });
        repo.encoded_dirty = std::make_shared<const std::string>(std::move(list));
    }
    repo.last_snapshot = data.event_sequence;
    snapshots.cut_at.insert_or_assign(root, data.event_sequence);
    return ipc::EncodedDirtyPaths{repo.encoded_dirty};
}

Response query_dirty(const ipc::QueryDirty& command, DaemonState& state, WatcherHandle& watcher,
                     ConnectionSnapshots& snapshots) {
    const NativePath root = record_key(command.repo_root);
    // Every change completed before this request reaches the record first.
    watcher.sync();
    std::uint64_t lost_at = 0;
    {
        auto guard = state.lock();
        if (!guard) return std::nullopt;
        StateData& data = guard->data();
        auto found = data.repos.find(root);
        if (found != data.repos.end()) {
            if (!found->second.needs_rewatch) return answer_known_locked(data, root, found->second, snapshots);
            lost_at = found->second.lost_at;
        }
    }

    // Registration waits for the watcher's thread, which takes the state lock
    // to deliver events: it must run with the state lock released. Two first
    // queries racing here both register; the watcher takes the second as a
    // refresh, and the insertion below keeps one record.
    auto registered = watcher.watch(root.text());
    if (!registered) {
        return ipc::Error{"Failed to watch " + native_to_utf8_lossy(root.text()) + ": " +
                          registered.error().message()};
    }

    auto guard = state.lock();
    if (!guard) return std::nullopt;
    auto [entry, inserted] = guard->data().repos.try_emplace(root);
    RepoState& repo = entry->second;
    if (!inserted && repo.needs_rewatch && repo.lost_at == lost_at) {
        // The root's watch is back: nothing recorded before can be trusted.
        // Lost again while registering, it stays flagged for the next query.
        repo.needs_rewatch = false;
        repo.needs_rescan = false;
        clear_dirty(repo);
    }
    return ipc::WarmingUp{};
}

Response reset_dirty(const ipc::ResetDirty& command, DaemonState& state) {
    const NativePath root = record_key(command.repo_root);
    auto guard = state.lock();
    if (!guard) return std::nullopt;
    auto& repos = guard->data().repos;
    if (auto found = repos.find(root); found != repos.end()) {
        clear_dirty(found->second);
        found->second.needs_rescan = false;
    }
    return ipc::Ack{};
}

// Removes only entries that no event touched after the DirtyPaths answer this
// client saw, so a path written again since then stays dirty.
Response prune_clean(const ipc::PruneClean& command, DaemonState& state, WatcherHandle& watcher,
                     const ConnectionSnapshots& snapshots) {
    const NativePath root = record_key(command.repo_root);
    // Changes already queued get their newer sequence numbers before the cut
    // is compared.
    watcher.sync();
    auto guard = state.lock();
    if (!guard) return std::nullopt;
    auto& repos = guard->data().repos;
    auto found = repos.find(root);
    if (found == repos.end()) return ipc::Ack{};
    RepoState& repo = found->second;
    auto seen = snapshots.cut_at.find(root);
    const std::uint64_t cut = seen != snapshots.cut_at.end() ? seen->second : repo.last_snapshot;
    for (const std::string& path : command.clean_paths) {
        auto entry = repo.dirty.find(path);
        if (entry != repo.dirty.end() && entry->second <= cut) {
            repo.dirty.erase(entry);
            repo.encoded_dirty.reset();
        }
    }
    return ipc::Ack{};
}

}  // namespace

std::optional<ipc::DaemonResponse> handle_request(std::string_view line, std::string_view nonce,
                                                  DaemonState& state, WatcherHandle& watcher,
                                                  ShutdownSignal& shutdown,
                                                  ConnectionSnapshots& snapshots) {
    auto envelope = ipc::decode_envelope(line);
    if (!envelope) return ipc::Error{MALFORMED_REQUEST};
    if (!nonces_equal(envelope->nonce, nonce)) return ipc::Error{WRONG_NONCE};

    return std::visit(
        [&](const auto& command) -> Response {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, ipc::Ping>) {
                return ping(state);
            } else if constexpr (std::is_same_v<Command, ipc::QueryDirty>) {
                return query_dirty(command, state, watcher, snapshots);
            } else if constexpr (std::is_same_v<Command, ipc::ResetDirty>) {
                return reset_dirty(command, state);
            } else if constexpr (std::is_same_v<Command, ipc::PruneClean>) {
                return prune_clean(command, state, watcher, snapshots);
            } else {
                static_assert(std::is_same_v<Command, ipc::Shutdown>);
                shutdown.raise();
                return ipc::Ack{};
            }
        },
        envelope->command);
}

}  // namespace tq
