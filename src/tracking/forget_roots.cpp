/*
 * Scans the records for roots unasked for or unwatched too long, erases them, queues their
 * unwatching, and derives the next due time from the records left.
 */
#include "tracking/forget_roots.hpp"

#include <algorithm>

#include "tracking/watcher_handle.hpp"

namespace tq {

namespace {

// Both limits are inclusive, so a pass run exactly at the time next_forget_time gives does erase
// the root. Zero switches off only the idle rule; a zero `lost` forgets a root awaiting rewatch at
// once.
bool is_forgotten(const RepoState& repo, const ForgetBounds& bounds, std::chrono::steady_clock::time_point now) {
    if (bounds.idle.count() > 0 && now - repo.last_asked >= bounds.idle) return true;
    return repo.needs_rewatch && now - repo.lost_since >= bounds.lost;
}

}  // namespace

std::vector<NativeString> take_forgotten_roots(StateData& data, const ForgetBounds& bounds,
                                               std::chrono::steady_clock::time_point now) {
    std::vector<NativeString> forgotten;
    for (auto entry = data.repos.begin(); entry != data.repos.end();) {
        if (is_forgotten(entry->second, bounds, now)) {
            // Copied out first, since erase destroys the key.
            forgotten.push_back(entry->first.text());
            entry = data.repos.erase(entry);
        } else {
            ++entry;
        }
    }
    // Counts passes that erased something, not roots: three roots erased together add one.
    if (!forgotten.empty()) ++data.forget_passes;
    return forgotten;
}

std::optional<std::chrono::steady_clock::time_point> next_forget_time(const StateData& data,
                                                                       const ForgetBounds& bounds) {
    std::optional<std::chrono::steady_clock::time_point> next;
    // Keeps the earliest deadline: roots due in 5 and 3 minutes give 3.
    auto take = [&](std::chrono::steady_clock::time_point at) { next = next ? std::min(*next, at) : at; };
    for (const auto& [root, repo] : data.repos) {
        if (bounds.idle.count() > 0) take(repo.last_asked + bounds.idle);
        if (repo.needs_rewatch) take(repo.lost_since + bounds.lost);
    }
    return next;
}

ForgetPass forget_roots(DaemonState& state, WatcherHandle& watcher, const ForgetBounds& bounds) {
    auto guard = state.lock();
    // The empty result also carries no next time.
    if (!guard) return {};
    auto forgotten = take_forgotten_roots(guard->data(), bounds, std::chrono::steady_clock::now());
    // Queued, never waited for: the watcher's thread delivers under this lock.
    for (const auto& root : forgotten) watcher.unwatch(root);
    return {forgotten.size(), next_forget_time(guard->data(), bounds)};
}

}  // namespace tq
