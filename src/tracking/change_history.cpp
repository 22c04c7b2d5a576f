/*
 * Pairs a list ordered by sequence number with a map from path to list node, changed together, so
 * that touching a known path moves one node instead of searching.
 */
#include "tracking/change_history.hpp"

#include <algorithm>

namespace tq {

void ChangeHistory::touch(std::string_view path, std::uint64_t sequence, std::size_t limit) {
    if (!is_kept_) return;
    if (auto found = index_.find(path); found != index_.end()) {
        found->second->sequence = sequence;
        entries_.splice(entries_.end(), entries_, found->second);
    } else {
        entries_.push_back(Entry{std::string(path), sequence});
        // The key must view the stored copy, since the caller's `path` may not outlive the call.
        index_.emplace(entries_.back().path, std::prev(entries_.end()));
    }
    while (entries_.size() > limit) {
        // With a limit of 2 and entries numbered 5, 6 and 7, entry 5 goes and the floor becomes 5.
        floor_ = std::max(floor_, entries_.front().sequence);
        // The key views the front entry's text, so it leaves the index before the node is freed.
        index_.erase(entries_.front().path);
        entries_.pop_front();
    }
}

std::vector<std::string> ChangeHistory::touched_after(std::uint64_t sequence) const {
    std::vector<std::string> paths;
    for (auto entry = entries_.rbegin(); entry != entries_.rend() && entry->sequence > sequence; ++entry)
        paths.push_back(entry->path);
    return paths;
}

void ChangeHistory::restart(std::uint64_t sequence) {
    index_.clear();
    entries_.clear();
    floor_ = sequence;
}

void ChangeHistory::keep_from(std::uint64_t sequence) {
    restart(sequence);
    is_kept_ = true;
}

}  // namespace tq
