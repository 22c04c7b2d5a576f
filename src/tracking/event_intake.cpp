#include "tracking/event_intake.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace tq {

namespace {

// Changes to the root may have been lost: its dirty set must warm up again
// and its history answers every earlier clock fresh.
void flag_record(StateData& data, RepoState& repo) {
    repo.needs_rescan = true;
    repo.history.restart(data.event_sequence);
}

void flag_every_record(StateData& data) {
    for (auto& [root, repo] : data.repos) flag_record(data, repo);
}

// A failure that concerns some directories leaves a hole only in the roots
// holding them; one that names none (a read error) concerns every root.
void flag_records_holding(StateData& data, const std::vector<NativeString>& paths) {
    if (paths.empty()) {
        flag_every_record(data);
        return;
    }
    for (const auto& text : paths) {
        NativePath path(text);
        for (auto& [root, repo] : data.repos) {
            if (path.relative_to(root)) flag_record(data, repo);
        }
    }
}

}  // namespace

void on_watch_event(DaemonState& state, WatchDelivery delivery) {
    auto guard = state.lock();
    if (!guard) return;
    StateData& data = guard->data();
    ++data.event_sequence;
    std::visit(
        [&](auto& item) {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, WatchEvent>) {
                if (item.needs_rescan) {
                    flag_every_record(data);
                } else {
                    record_event_paths(data, item);
                }
            } else if constexpr (std::is_same_v<Item, WatchFailure>) {
                flag_records_holding(data, item.error.paths);
            } else if constexpr (std::is_same_v<Item, WatchRootLost>) {
                auto found = data.repos.find(NativePath(std::move(item.root)));
                if (found != data.repos.end()) mark_watch_lost(data, found->second);
            } else {
                static_assert(std::is_same_v<Item, WatcherStopped>);
                // Every root waits for the watcher put in this one's place.
                for (auto& [root, repo] : data.repos) mark_watch_lost(data, repo);
                data.is_watcher_down = true;
                ++data.watcher_changes;
            }
        },
        delivery);
}

void record_event_paths(StateData& data, const WatchEvent& event) {
    std::vector<std::size_t> hashes;
    for (const auto& text : event.paths) {
        for_each_root_containing(data.repos, NativePath(text), hashes,
                                 [&](const NativePath&, RepoState& repo, std::string rel) {
                                     if (rel.empty() || is_ignored_dirty_path(rel)) return;
                                     repo.history.touch(rel, data.event_sequence, data.history_limit);
                                     auto [entry, inserted] = repo.dirty.try_emplace(std::move(rel));
                                     DirtyEntry& dirty = entry->second;
                                     // A path stamped again leaves the encoded list as it was.
                                     if (inserted) repo.encoded_dirty.reset();
                                     // Some answer was cut between the path's last event and this one.
                                     if (!inserted && repo.last_snapshot >= dirty.last_event)
                                         dirty.is_touched_after_answer = true;
                                     dirty.last_event = data.event_sequence;
                                 });
    }
}

}  // namespace tq
