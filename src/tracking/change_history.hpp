#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tq {

// Most roots never see this many distinct paths between two questions; a
// checkout of another branch may, and its clocks then answer fresh.
inline constexpr std::size_t CHANGE_HISTORY_LIMIT = 100'000;

// Of one root, each path an event touched, once, with the sequence number of
// its last event; no command consumes it. Entries are kept in the order of
// those numbers, so an answer walks only what came after its clock. Nothing
// is kept until a client first asks (keep_from), so that roots only ever
// asked for their dirty set pay nothing for it.
class ChangeHistory {
public:
    // Records that the event numbered `sequence` touched `path`, once the
    // history is kept; numbers never decrease from one call to the next.
    // Beyond `limit` entries the oldest go, and the floor rises to the
    // number of the last one dropped.
    void touch(std::string_view path, std::uint64_t sequence, std::size_t limit);

    // Every path touched by an event numbered above `sequence`.
    std::vector<std::string> touched_after(std::uint64_t sequence) const;

    // Forgets every entry: nothing from before `sequence` can be answered.
    void restart(std::uint64_t sequence);

    // Starts keeping entries, from after `sequence`.
    void keep_from(std::uint64_t sequence);
    bool is_kept() const { return is_kept_; }

    // Answers from a sequence number below this would miss dropped entries.
    std::uint64_t floor() const { return floor_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string path;
        std::uint64_t sequence;
    };
    std::list<Entry> entries_;  // oldest first
    // Keys view the paths in `entries_`, whose nodes never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::uint64_t floor_ = 0;
    bool is_kept_ = false;
};

}  // namespace tq
