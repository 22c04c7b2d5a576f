#include "tracking/query_changes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "tracking/change_clock.hpp"
#include "tracking/resolve_repo_root.hpp"
#include "tracking/watcher_handle.hpp"

namespace tq {
namespace {

protocol::Changes answer_locked(const StateData& data, RepoState& repo, std::string_view since) {
    protocol::Changes answer{format_clock({data.start_id, repo.watch_generation, data.event_sequence}), true, {}};
    // Every clock is handed out by an answer like this one: before the first,
    // none can name this root's history.
    if (!repo.history.is_kept()) {
        repo.history.keep_from(data.event_sequence);
        return answer;
    }
    auto clock = parse_clock(since);
    // A clock ahead of every event was never handed out.
    if (!clock || clock->start != data.start_id || clock->generation != repo.watch_generation ||
        clock->sequence < repo.history.floor() || clock->sequence > data.event_sequence)
        return answer;
    answer.fresh = false;
    answer.paths = repo.history.touched_after(clock->sequence);
    return answer;
}

}  // namespace

asio::awaitable<CommandAnswer> query_changes(const protocol::QueryChanges& command, DaemonState& state,
                                             WatcherHandle& watcher) {
    const NativePath root(resolve_repo_root(command.repo_root));
    // Every change completed before this request reaches the history first.
    if (!watcher.is_synced(root.text())) co_await watcher.sync(root.text());
    std::uint64_t lost_at = 0;
    std::uint64_t forget_passes = 0;
    NativeString text = root.text();
    {
        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        forget_passes = data.forget_passes;
        auto found = data.repos.find(root);
        if (found != data.repos.end()) {
            found->second.last_asked = std::chrono::steady_clock::now();
            if (!found->second.needs_rewatch) co_return answer_locked(data, found->second, command.since);
            lost_at = found->second.lost_at;
            text = found->first.text();
        }
    }

    // As in QueryDirty: registration runs with the state lock released, and
    // again when roots were forgotten meanwhile.
    while (true) {
        auto registered = co_await watcher.watch(text);
        if (!registered) co_return watch_failure(root, registered.error());

        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        if (data.forget_passes != forget_passes) {
            forget_passes = data.forget_passes;
            continue;
        }
        auto [entry, inserted] = data.repos.try_emplace(root);
        RepoState& repo = entry->second;
        repo.last_asked = std::chrono::steady_clock::now();
        if (inserted) {
            // A QueryDirty client learns of the new watch as if it had asked.
            repo.needs_rescan = true;
            begin_watch_generation(data, repo);
        } else if (repo.needs_rewatch && repo.lost_at == lost_at) {
            // The flag behind WarmingUp stays: a QueryDirty client still has to
            // learn that the dirty set lost what happened while the root was gone.
            repo.needs_rewatch = false;
            begin_watch_generation(data, repo);
        }
        if (entry->first.text() != text) watcher.unwatch(text);
        // Whatever `since` says, the history starts at the watch.
        repo.history.keep_from(data.event_sequence);
        co_return protocol::Changes{format_clock({data.start_id, repo.watch_generation, data.event_sequence}), true,
                                    {}};
    }
}

}  // namespace tq
