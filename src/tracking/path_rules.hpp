#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_string.hpp"

namespace tq {

// The path rules in both styles, as pure functions on text, so that each is
// tested on every platform. Windows paths are UTF-16 code units; POSIX paths
// are bytes. Paths are compared as parsed (prefix, root flag, components),
// never as raw text.

bool windows_paths_equal(std::u16string_view a, std::u16string_view b);
std::size_t windows_path_hash(std::u16string_view path);  // agrees with equality
// The dirty-path text of `path` below `root`, or nothing when `root` is not a
// leading part of `path`; empty when they are equal.
std::optional<std::string> windows_relative_dirty_path(std::u16string_view path, std::u16string_view root);

bool posix_paths_equal(std::string_view a, std::string_view b);
std::size_t posix_path_hash(std::string_view path);
std::optional<std::string> posix_relative_dirty_path(std::string_view path, std::string_view root);

// True for ".git", ".tq" and everything below them, at the top level only.
bool is_ignored_dirty_path(std::string_view rel);

// A path parsed for comparison: where its prefix key, root flag and
// components lie in its text. Offsets rather than views, so that the owner of
// the text can be copied and moved.
struct PathRange {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct ParsedPath {
    std::uint8_t prefix_kind = 0;
    // The drive letter; the server and the share of a UNC prefix; the name of
    // any other prefix. Unused entries are empty.
    PathRange prefix_key[2]{};
    bool has_root = false;
    std::vector<PathRange> components;
};

// A path in the native style, parsed once for the many comparisons a root or
// an event path takes part in. Copyable and movable.
class NativePath {
public:
    explicit NativePath(NativeString text);

    const NativeString& text() const { return text_; }
    std::size_t hash() const { return hash_; }
    std::size_t component_count() const { return parsed_.components.size(); }

    // Sets `hashes[k]` to the hash of the path cut after its first k
    // components, for every k up to component_count(): the hash() of any
    // path equal to that leading part. Reuses the vector's storage.
    void leading_part_hashes(std::vector<std::size_t>& hashes) const;

    // Whether `root` equals this path cut after its first `count` components.
    bool leading_part_equals(std::size_t count, const NativePath& root) const;

    // The dirty-path text of this path below `root`, or nothing when `root`
    // is not a leading part of it. Allocates only for the text it returns.
    std::optional<std::string> relative_to(const NativePath& root) const;

    // Never allocates.
    friend bool operator==(const NativePath& a, const NativePath& b);

private:
    NativeString text_;
    ParsedPath parsed_;
    std::size_t hash_ = 0;
};

struct NativePathHash {
    std::size_t operator()(const NativePath& path) const { return path.hash(); }
};

}  // namespace tq
