#include "tracking/answer_from_record.hpp"

#include <utility>

#include "tracking/watcher_handle.hpp"

namespace tq {

namespace {

// No watcher can register the root now: it waits, marked lost, for the
// registration of every root that follows when one is in place.
CommandAnswer answer_awaiting_watcher_locked(StateData& data, const NativePath& root, const RecordAnswers& answers) {
    RepoState& repo = find_or_add_record(data, root).first->second;
    if (!repo.needs_rewatch) mark_watch_lost(data, repo);
    return answers.registered(data, repo, Registration::AwaitingWatcher);
}

}  // namespace

asio::awaitable<CommandAnswer> answer_from_record(const NativePath& root, DaemonState& state, WatcherHandle& watcher,
                                                  RecordAnswers answers) {
    // Every change completed before this request reaches the record first.
    if (!watcher.is_synced(root.text())) co_await watcher.sync(root.text());
    std::uint64_t lost_at = 0;
    std::uint64_t forget_passes = 0;
    std::uint64_t watcher_changes = 0;
    // A root registered again goes by the text it was first registered
    // under, the one the watcher is told to stop watching when it is
    // forgotten. Copied only for a registration: most queries need none.
    NativeString text;
    {
        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        if (data.is_watcher_down) co_return answer_awaiting_watcher_locked(data, root, answers);
        forget_passes = data.forget_passes;
        watcher_changes = data.watcher_changes;
        auto found = data.repos.find(root);
        if (found == data.repos.end()) {
            text = root.text();
        } else {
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

        auto guard = state.lock();
        if (!guard) co_return std::nullopt;
        StateData& data = guard->data();
        if (data.watcher_changes != watcher_changes && !data.is_watcher_down) {
            // Another watcher is in place: registering on it comes after
            // every loss the old one's end marked.
            watcher_changes = data.watcher_changes;
            auto found = data.repos.find(root);
            if (found != data.repos.end()) lost_at = found->second.lost_at;
            continue;
        }
        // The watcher's thread ended meanwhile, which the registration's
        // outcome says nothing about; its failure may tell of the end before
        // the end's own delivery has marked the roots.
        if (data.is_watcher_down || (!registered && registered.error().kind() == ErrorKind::Stopped)) {
            co_return answer_awaiting_watcher_locked(data, root, answers);
        }
        if (!registered) co_return watch_failure(root, registered.error());
        if (data.forget_passes != forget_passes) {
            // Roots were forgotten meanwhile: if this one was, the removal of
            // its watches may have come after this registration. Registering
            // again comes after it.
            forget_passes = data.forget_passes;
            continue;
        }
        auto [entry, inserted] = find_or_add_record(data, root);
        RepoState& repo = entry->second;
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
