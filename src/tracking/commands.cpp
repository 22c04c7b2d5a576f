#include "tracking/commands.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tracking/answer_from_record.hpp"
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
    CommandAnswer answer = co_await answer_from_record(
        root, state, watcher,
        {[&](StateData& data, RepoState& repo) { return answer_known_locked(data, root, repo, snapshots); },
         [](StateData&, RepoState& repo, Registration outcome) -> CommandAnswer {
             note_asked(repo);
             // The root's watch is back: nothing recorded before can be trusted.
             if (outcome == Registration::WatchRestored) {
                 repo.needs_rescan = false;
                 clear_dirty(repo);
             }
             return protocol::WarmingUp{};
         }});
    // Copied outside the state lock, and only for this rare answer.
    if (answer && std::holds_alternative<protocol::WarmingUp>(*answer)) snapshots.warming_up_root = root;
    co_return answer;
}

void flag_undelivered_warming_up(DaemonState& state, ConnectionSnapshots& snapshots) {
    const std::optional<NativePath> root = std::exchange(snapshots.warming_up_root, std::nullopt);
    if (!root) return;
    auto guard = state.lock();
    if (!guard) return;
    auto& repos = guard->data().repos;
    // A root forgotten meanwhile warms up as a new one at its next query.
    if (auto found = repos.find(*root); found != repos.end()) found->second.needs_rescan = true;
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
