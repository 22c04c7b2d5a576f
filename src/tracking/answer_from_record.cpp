#include "tracking/answer_from_record.hpp"

#include <chrono>
#include <utility>

#include "tracking/watcher_handle.hpp"

namespace tq {

asio::awaitable<CommandAnswer> answer_from_record(const NativePath& root, DaemonState& state, WatcherHandle& watcher,
                                                  RecordAnswers answers) {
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
            found->second.last_asked = std::chrono::steady_clock::now();
            if (!found->second.needs_rewatch) co_return answers.known(data, found->second);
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
        repo.last_asked = std::chrono::steady_clock::now();
        Registration outcome = Registration::Unchanged;
        if (inserted) {
            outcome = Registration::NewRecord;
            begin_watch_generation(data, repo);
        } else if (repo.needs_rewatch && repo.lost_at == lost_at) {
            // Lost again while registering, it stays flagged for the next query.
            outcome = Registration::WatchRestored;
            repo.needs_rewatch = false;
            begin_watch_generation(data, repo);
        }
        // A racing first query registered another spelling of the same root:
        // only the record's own spelling stays watched, so that forgetting
        // the root removes every watch it had.
        if (entry->first.text() != text) watcher.unwatch(text);
        co_return answers.registered(data, repo, outcome);
    }
}

}  // namespace tq
