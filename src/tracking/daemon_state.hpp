#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tracking/root_index.hpp"
#include "tracking/change_history.hpp"

namespace tq {

// A path of a root's dirty set.
struct DirtyEntry {
    // The sequence number of the last event that touched the path, so
    // PruneClean can tell whether its client saw the latest change.
    std::uint64_t last_event = 0;
    // An event touched the path again after a DirtyPaths answer listed it:
    // a client that cannot say which answer it saw may have seen the older.
    bool is_touched_after_answer = false;
    friend bool operator==(const DirtyEntry&, const DirtyEntry&) = default;
};

// The record of one repository root.
struct RepoState {
    // Dirty-path text -> its entry.
    std::unordered_map<std::string, DirtyEntry> dirty;
    // The paths of `dirty` encoded as a DirtyPaths answer's list, built by
    // the first query that needs it and shared, never changed, by the answers
    // after it. Whatever adds paths to `dirty` or removes them resets it.
    std::shared_ptr<const std::string> encoded_dirty;
    // The watcher lost events: `dirty` cannot be trusted until the next
    // QueryDirty answers WarmingUp.
    bool needs_rescan = false;
    // The root's own watch is gone (deleted, moved away, unmounted): the next
    // QueryDirty registers it again.
    bool needs_rewatch = false;
    // The event sequence number of the last loss of the root's watch, so a
    // registration can tell whether the root was lost again while it ran.
    std::uint64_t lost_at = 0;
    // When it was lost: a root lost and not asked for again for long is forgotten.
    std::chrono::steady_clock::time_point lost_since{};
    // When a client last named the root in a command: a root nobody asks
    // about for long is forgotten.
    std::chrono::steady_clock::time_point last_asked{};
    // The event sequence number the last DirtyPaths answer for this root was
    // cut at, on any connection.
    std::uint64_t last_snapshot = 0;
    // What QueryChanges answers from; independent of everything above.
    ChangeHistory history;
    // Names the root's current watch among every watch of this start, so a
    // clock from before it was (re)established answers fresh.
    std::uint64_t watch_generation = 0;
};

using RepoMap = RootMap<RepoState>;

// Everything the state lock guards.
struct StateData {
    RepoMap repos;
    // Numbers the watcher's deliveries; 0 means "before any event".
    std::uint64_t event_sequence = 0;
    // Counts the passes that forgot roots, so that a registration under way
    // can tell that its root's watches may have been removed after it.
    std::uint64_t forget_passes = 0;
    // The watch generations handed out so far.
    std::uint64_t watch_generations = 0;
    // Counts the watchers whose thread ended and those put in their place,
    // so that a registration can tell whether the watcher it went to may
    // have ended meanwhile.
    std::uint64_t watcher_changes = 0;
    // The watcher's thread ended and no new watcher is in its place yet:
    // nothing can be registered, and every root waits to be.
    bool is_watcher_down = false;
    // Names this start of the daemon in every clock.
    std::string start_id;
    std::size_t history_limit = CHANGE_HISTORY_LIMIT;
    // Called under the lock when a root may be forgotten sooner than the
    // forgetting pass last planned: the first record made, or a root lost.
    // The pass sleeps until its next bound otherwise, never on a period.
    std::function<void()> forget_sooner;
};

// Finds or makes the record of `root`, as try_emplace does.
inline auto find_or_add_record(StateData& data, const NativePath& root) {
    auto found = data.repos.try_emplace(root);
    if (found.second && data.repos.size() == 1 && data.forget_sooner) data.forget_sooner();
    return found;
}

// The root's watch is complete: its history starts now, under a generation
// no earlier clock names.
inline void begin_watch_generation(StateData& data, RepoState& repo) {
    repo.watch_generation = ++data.watch_generations;
    repo.history.restart(data.event_sequence);
}

// The root's watch is gone: its changes may have been lost, and it must be
// registered again before they can be reported.
inline void mark_watch_lost(StateData& data, RepoState& repo) {
    repo.needs_rescan = true;
    repo.history.restart(data.event_sequence);
    if (!repo.needs_rewatch) {
        repo.lost_since = std::chrono::steady_clock::now();
        if (data.forget_sooner) data.forget_sooner();
    }
    repo.needs_rewatch = true;
    repo.lost_at = data.event_sequence;
}

// The daemon's whole memory behind one exclusive lock. A C++ exception that
// escapes while the lock is held marks it broken for the rest of the run.
class DaemonState {
    // Lets only lock() make a Guard, while std::optional constructs it.
    class Key {
        friend class DaemonState;
        Key() = default;
    };

public:
    // A start id of sixteen hexadecimal digits, as generate_start_id draws.
    explicit DaemonState(std::string start_id = std::string(16, '0'),
                         std::size_t history_limit = CHANGE_HISTORY_LIMIT) {
        data_.start_id = std::move(start_id);
        data_.history_limit = history_limit;
    }

    // Proof that the state lock is held; gives access to the data.
    class Guard {
    public:
        Guard(DaemonState& state, std::unique_lock<std::mutex> lock, Key)
            : state_(state), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        StateData& data() { return state_.data_; }
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) state_.broken_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        DaemonState& state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // Takes the state lock, or gives nothing when the lock is broken.
    std::optional<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (broken_) return std::nullopt;
        return std::optional<Guard>(std::in_place, *this, std::move(lock), Key{});
    }

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    StateData data_;
};

}  // namespace tq
