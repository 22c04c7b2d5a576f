#include "tracking/commands.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tracking/watcher_handle.hpp"
#include "protocol/encode.hpp"
#include "platform/process.hpp"
#include "tracking/change_clock.hpp"
#include "tracking/resolve_repo_root.hpp"

namespace tq {
namespace {

NativePath record_key(const std::string& repo_root) { return NativePath(resolve_repo_root(repo_root)); }

// Most paths encode shorter than this; the list grows for the others.
constexpr std::size_t ENCODED_PATH_BYTES = 64;

void note_asked(RepoState& repo) { repo.last_asked = std::chrono::steady_clock::now(); }

void clear_dirty(RepoState& repo) {
    repo.dirty.clear();
    repo.encoded_dirty.reset();
}

// The answer for a known record that needs no registration, taken under the
// state lock. While the dirty set stays as it is, answers share its encoded
// list, so the lock is held for a pointer copy.
protocol::DaemonResponse answer_known_locked(StateData& data, const NativePath& root, RepoState& repo,
                                        ConnectionSnapshots& snapshots) {
    note_asked(repo);
    if (repo.needs_rescan) {
        repo.needs_rescan = false;
        clear_dirty(repo);
        return protocol::WarmingUp{};
    }
    if (!repo.encoded_dirty) {
        std::string list;
        list.reserve(2 + repo.dirty.size() * ENCODED_PATH_BYTES);
        // A projection rather than std::views::keys, which clang 14 cannot
        // build against libstdc++ 12.
        protocol::append_path_list(repo.dirty, list, [](const auto& entry) -> const std::string& { return entry.first; });
        repo.encoded_dirty = std::make_shared<const std::string>(std::move(list));
    }
    repo.last_snapshot = data.event_sequence;
    snapshots.cut_at.insert_or_assign(root, data.event_sequence);
    return protocol::EncodedDirtyPaths{repo.encoded_dirty};
}

}  // namespace

protocol::Error watch_failure(const NativePath& root, const Error& error) {
    return protocol::Error{"Failed to watch " + native_to_utf8_lossy(root.text()) + ": " + error.message()};
}

CommandAnswer ping(DaemonState& state) {
    std::uint64_t watched_repos = 0;
    if (auto guard = state.lock()) watched_repos = guard->data().repos.size();
    return protocol::Pong{platform::current_process_id(), watched_repos};
}

asio::awaitable<CommandAnswer> query_dirty(const protocol::QueryDirty& command, DaemonState& state,
                                           WatcherHandle& watcher, ConnectionSnapshots& snapshots) {
    const NativePath root = record_key(command.repo_root);
    // Every change completed before this request reaches the record first.
    if (!watcher.is_synced(root.text())) co_await watcher.sync(root.text());
    std::uint64_t lost_at = 0;
    std::uint64_t forget_passes = 0;
    // A root registered again goes by the text it was first registered
    // under, the one the watcher is told to stop watching when it is forgotten.
    NativeString text = root.text();
    {
        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        forget_passes = data.forget_passes;
        auto found = data.repos.find(root);
        if (found != data.repos.end()) {
            if (!found->second.needs_rewatch) co_return answer_known_locked(data, root, found->second, snapshots);
            lost_at = found->second.lost_at;
            text = found->first.text();
        }
    }

    // Registration waits for the watcher's thread, which takes the state lock
    // to deliver events: it must run with the state lock released. Two first
    // queries racing here both register; the watcher takes the second as a
    // refresh, and the insertion below keeps one record.
    while (true) {
        auto registered = co_await watcher.watch(text);
        if (!registered) co_return watch_failure(root, registered.error());

        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        if (data.forget_passes != forget_passes) {
            // Roots were forgotten meanwhile: if this one was, the removal of
            // its watches may have come after this registration. Registering
            // again comes after it.
            forget_passes = data.forget_passes;
            continue;
        }
        auto [entry, inserted] = data.repos.try_emplace(root);
        RepoState& repo = entry->second;
        note_asked(repo);
        if (inserted) {
            begin_watch_generation(data, repo);
        } else if (repo.needs_rewatch && repo.lost_at == lost_at) {
            // The root's watch is back: nothing recorded before can be trusted.
            // Lost again while registering, it stays flagged for the next query.
            repo.needs_rewatch = false;
            repo.needs_rescan = false;
            clear_dirty(repo);
            begin_watch_generation(data, repo);
        }
        // A racing first query registered another spelling of the same root:
        // only the record's own spelling stays watched, so that forgetting
        // the root removes every watch it had.
        if (entry->first.text() != text) watcher.unwatch(text);
        co_return protocol::WarmingUp{};
    }
}

CommandAnswer reset_dirty(const protocol::ResetDirty& command, DaemonState& state) {
    const NativePath root = record_key(command.repo_root);
    auto guard = state.lock();
    if (!guard) return std::nullopt;
    auto& repos = guard->data().repos;
    if (auto found = repos.find(root); found != repos.end()) {
        note_asked(found->second);
        clear_dirty(found->second);
        found->second.needs_rescan = false;
    }
    return protocol::Ack{};
}

// Removes only entries that no event touched after the answer this client
// saw, so a path written again since then stays dirty. That answer is the
// one the clock names, else this connection's last DirtyPaths answer. A
// connection that has neither may have seen any earlier answer: it removes
// only entries that every answer listing them showed at their last event.
asio::awaitable<CommandAnswer> prune_clean(const protocol::PruneClean& command, DaemonState& state,
                                           WatcherHandle& watcher, const ConnectionSnapshots& snapshots) {
    const NativePath root = record_key(command.repo_root);
    // Changes already queued get their newer sequence numbers before the cut
    // is compared.
    if (!watcher.is_synced(root.text())) co_await watcher.sync(root.text());
    auto guard = state.lock();
    if (!guard) co_return std::nullopt;
    auto& repos = guard->data().repos;
    auto found = repos.find(root);
    if (found == repos.end()) co_return protocol::Ack{};
    RepoState& repo = found->second;
    note_asked(repo);
    std::uint64_t cut = repo.last_snapshot;
    bool is_cut_known = true;
    if (command.clock) {
        // A clock of another start says nothing about this one's events.
        auto clock = parse_clock(*command.clock);
        if (!clock || clock->start != guard->data().start_id) co_return protocol::Ack{};
        cut = clock->sequence;
    } else if (auto seen = snapshots.cut_at.find(root); seen != snapshots.cut_at.end()) {
        cut = seen->second;
    } else {
        is_cut_known = false;
    }
    for (const std::string& path : command.clean_paths) {
        auto entry = repo.dirty.find(path);
        if (entry == repo.dirty.end() || entry->second.last_event > cut) continue;
        if (!is_cut_known && entry->second.is_touched_after_answer) continue;
        repo.dirty.erase(entry);
        repo.encoded_dirty.reset();
    }
    co_return protocol::Ack{};
}

}  // namespace tq
