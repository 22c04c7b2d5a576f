#include "tracking/watcher_replacement.hpp"

#include <utility>
#include <vector>

#include "tracking/answer_from_record.hpp"
#include "tracking/watcher_handle.hpp"

namespace tq {

std::uint64_t watcher_changes(DaemonState& state) {
    auto guard = state.lock();
    return guard ? guard->data().watcher_changes : 0;
}

asio::awaitable<void> replace_watcher(DaemonState& state, WatcherHandle& watcher,
                                      std::unique_ptr<Watcher> replacement, std::uint64_t changes) {
    // In place before the state says so: a registration the state lets
    // through goes to the replacement.
    if (!watcher.replace(std::move(replacement))) co_return;
    std::vector<NativePath> waiting;
    {
        auto guard = state.lock();
        if (!guard) co_return;
        StateData& data = guard->data();
        if (data.watcher_changes != changes) co_return;
        data.is_watcher_down = false;
        ++data.watcher_changes;
        // Every root that waits was marked while the watcher was down, so
        // none is missed between this list and the registrations.
        for (const auto& [root, repo] : data.repos) {
            if (repo.needs_rewatch) waiting.push_back(root);
        }
    }

    // One at a time, as a query would register each: a query of a root
    // still waiting registers it itself, and one already registered is
    // skipped. The roots are not noted as asked for.
    for (const NativePath& root : waiting) {
        bool has_watcher_ended = false;
        co_await answer_from_record(
            root, state, watcher,
            {[](StateData&, RepoState&) -> CommandAnswer { return std::nullopt; },
             [&](StateData&, RepoState& repo, Registration outcome) -> CommandAnswer {
                 if (outcome == Registration::AwaitingWatcher) {
                     has_watcher_ended = true;
                 } else if (outcome != Registration::Unchanged) {
                     repo.needs_rescan = true;
                 }
                 return std::nullopt;
             }});
        if (has_watcher_ended) co_return;
    }
}

}  // namespace tq
