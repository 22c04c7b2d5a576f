#include "tracking/query_changes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "tracking/change_clock.hpp"
#include "tracking/resolve_repo_root.hpp"
#include "tracking/answer_from_record.hpp"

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
    co_return co_await answer_from_record(
        root, state, watcher,
        {[&](StateData& data, RepoState& repo) -> CommandAnswer {
             repo.last_asked = std::chrono::steady_clock::now();
             return answer_locked(data, repo, command.since);
         },
         [](StateData& data, RepoState& repo, Registration outcome) -> CommandAnswer {
             repo.last_asked = std::chrono::steady_clock::now();
             // A QueryDirty client learns of the new watch as if it had asked.
             // A restored one keeps the flag behind WarmingUp: a QueryDirty
             // client still has to learn that the dirty set lost what happened
             // while the root was gone.
             if (outcome == Registration::NewRecord) repo.needs_rescan = true;
             // Whatever `since` says, the history starts at the watch.
             repo.history.keep_from(data.event_sequence);
             return protocol::Changes{format_clock({data.start_id, repo.watch_generation, data.event_sequence}), true,
                                      {}};
         }});
}

}  // namespace tq
