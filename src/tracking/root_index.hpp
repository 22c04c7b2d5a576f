#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tracking/path_rules.hpp"

namespace tq {

// A path cut after its first `count` components, looked up among the roots
// without being built; `hash` is that leading part's hash.
struct LeadingPart {
    const NativePath& path;
    std::size_t count;
    std::size_t hash;
};

// Hash and equality that let a map keyed by roots be searched by a leading
// part of any path, agreeing with NativePath's own.
struct RootHash {
    using is_transparent = void;
    std::size_t operator()(const NativePath& path) const { return path.hash(); }
    std::size_t operator()(const LeadingPart& part) const { return part.hash; }
};

struct RootEqual {
    using is_transparent = void;
    bool operator()(const NativePath& a, const NativePath& b) const { return a == b; }
    bool operator()(const LeadingPart& part, const NativePath& root) const {
        return part.path.leading_part_equals(part.count, root);
    }
    bool operator()(const NativePath& root, const LeadingPart& part) const {
        return part.path.leading_part_equals(part.count, root);
    }
};

// Records by their root, as parsed: roots that differ only in spelling
// (a trailing separator, a drive letter's case) are one root.
template <class Record>
using RootMap = std::unordered_map<NativePath, Record, RootHash, RootEqual>;

// Calls visit(root, record, rel) for every root of `roots` that is a leading
// part of `path`, outermost first, with the path's dirty-path text below it
// (empty for the root itself). One lookup per leading part, so the cost
// follows the depth of the path, not the number of roots. `hashes` is
// scratch storage the caller reuses from one path to the next.
template <class Record, class Visit>
void for_each_root_containing(RootMap<Record>& roots, const NativePath& path, std::vector<std::size_t>& hashes,
                              Visit visit) {
    if (roots.empty()) return;
    path.leading_part_hashes(hashes);
    for (std::size_t count = 0; count < hashes.size(); ++count) {
        auto found = roots.find(LeadingPart{path, count, hashes[count]});
        if (found == roots.end()) continue;
        if (auto rel = path.relative_to(found->first)) visit(found->first, found->second, std::move(*rel));
    }
}

}  // namespace tq
