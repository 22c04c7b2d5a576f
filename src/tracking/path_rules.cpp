/*
 * Splits native paths into a prefix, a root flag and components, then compares, hashes and
 * relativizes them on those parts instead of on raw text. Parsing stores only offsets, so each
 * helper takes a text together with its own ParsedPath. Equality, the leading-part test and the
 * hashes must agree on what counts as the same: the drive letter ignores ASCII case, everything
 * else is compared unit by unit. NativePath parses and hashes once at construction and reuses
 * both; the free windows_ and posix_ functions parse on each call.
 */
#include "tracking/path_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "text/unicode.hpp"

namespace tq {
namespace {

// How a path begins. Prefixes of different kinds never compare equal.
enum PrefixKind : std::uint8_t {
    NO_PREFIX,
    EXTENDED_UNC,    // \\?\UNC\server\share
    EXTENDED_DRIVE,  // \\?\C:
    EXTENDED_OTHER,  // \\?\name
    DEVICE,          // \\.\name
    UNC,             // \\server\share
    DRIVE,           // C:
};

// A range has meaning only with the text it was parsed from; with another text it would cut out
// unrelated units.
template <class Char>
std::basic_string_view<Char> slice(std::basic_string_view<Char> text, PathRange range) {
    return text.substr(range.offset, range.length);
}

constexpr bool is_ascii_letter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }

constexpr char16_t ascii_upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit; }

bool is_drive_prefix(PrefixKind kind) { return kind == EXTENDED_DRIVE || kind == DRIVE; }

// Both styles split the text after the prefix into components the same way:
// empty components go, and so does a single dot, unless every dot counts
// (extended-length paths) or it is the very first thing of a path that may
// begin with one ("./x", "C:.\x").
template <class Char, class IsSeparator>
void split_components(std::basic_string_view<Char> text, std::size_t start, bool keep_every_dot, bool keep_leading_dot,
                      IsSeparator is_separator, ParsedPath& parsed) {
    // One allocation: there are at most as many components as separators + 1.
    parsed.components.reserve(1 + std::size_t(std::count_if(text.begin() + start, text.end(), is_separator)));
    // Offsets count from the start of the whole text, prefix included, so that slice needs no
    // adjustment.
    std::size_t begin = start;
    while (begin < text.size()) {
        std::size_t end = begin;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::size_t length = end - begin;
        const bool is_dot = length == 1 && text[begin] == Char('.');
        // With these rules "a//./b" gives "a" and "b", while "./x" keeps its dot and so differs
        // from "x". Two dots are an ordinary component: "a/../b" has three, and nothing is
        // resolved.
        const bool keep = length > 0 && (!is_dot || keep_every_dot || (keep_leading_dot && begin == start));
        if (keep) parsed.components.push_back({std::uint32_t(begin), std::uint32_t(length)});
        // Steps over the separator. After the last component this lands past the end, which ends
        // the loop.
        begin = end + 1;
    }
}

ParsedPath parse_windows(std::u16string_view text) {
    ParsedPath parsed;
    bool extended = false;
    // Captures `extended` by reference because the prefix test below sets it later; from then on
    // '/' is an ordinary character of a name.
    const auto is_separator = [&extended](char16_t unit) { return unit == u'\\' || (!extended && unit == u'/'); };
    // The name starting at `begin`, up to the next separator or the end.
    const auto name_at = [&](std::size_t begin) {
        // Callers may pass one past a name that ended the text, as when a server has no share; the
        // clamp turns that into an empty range at the end.
        begin = std::min(begin, text.size());
        std::size_t end = begin;
        while (end < text.size() && !is_separator(text[end])) ++end;
        return PathRange{std::uint32_t(begin), std::uint32_t(end - begin)};
    };
    const auto end_of = [](PathRange range) -> std::size_t { return range.offset + range.length; };

    std::size_t prefix_end = 0;
    // The longer prefixes are tested before the plain double backslash, which would otherwise
    // match them too.
    if (text.starts_with(u"\\\\?\\")) {
        extended = true;
        if (text.substr(4).starts_with(u"UNC\\")) {
            const PathRange server = name_at(8);
            const PathRange share = name_at(end_of(server) + 1);
            parsed.prefix_kind = EXTENDED_UNC;
            parsed.prefix_key[0] = server;
            parsed.prefix_key[1] = share;
            // Without a share the prefix ends right after the server, so a separator that follows
            // counts as the root.
            prefix_end = share.length > 0 ? end_of(share) : end_of(server);
        } else {
            const PathRange name = name_at(4);
            // The length test comes first: it guarantees that units 4 and 5 exist.
            const bool is_drive = name.length == 2 && is_ascii_letter(text[4]) && text[5] == u':';
            parsed.prefix_kind = is_drive ? EXTENDED_DRIVE : EXTENDED_OTHER;
            // The key of a drive is its letter alone, the one unit that is compared without regard
            // to case.
            parsed.prefix_key[0] = is_drive ? PathRange{4, 1} : name;
            prefix_end = end_of(name);
        }
    } else if (text.starts_with(u"\\\\.\\")) {
        const PathRange name = name_at(4);
        parsed.prefix_kind = DEVICE;
        parsed.prefix_key[0] = name;
        prefix_end = end_of(name);
    } else if (text.starts_with(u"\\\\")) {
        const PathRange server = name_at(2);
        const PathRange share = name_at(end_of(server) + 1);
        // If either name is empty this is no UNC prefix: "\\server" keeps prefix_end at 0 and
        // reads as a rooted path with the single component "server".
        if (server.length > 0 && share.length > 0) {
            parsed.prefix_kind = UNC;
            parsed.prefix_key[0] = server;
            parsed.prefix_key[1] = share;
            prefix_end = end_of(share);
        }
    } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == u':') {
        parsed.prefix_kind = DRIVE;
        parsed.prefix_key[0] = {0, 1};
        prefix_end = 2;
    }

    // This keeps "C:\x" apart from "C:x": both have the drive prefix and the component "x", but
    // only the first has a root.
    parsed.has_root = prefix_end < text.size() && is_separator(text[prefix_end]);
    const bool may_begin_with_dot =
        !parsed.has_root && (parsed.prefix_kind == NO_PREFIX || parsed.prefix_kind == DRIVE);
    split_components(text, prefix_end, extended, may_begin_with_dot, is_separator, parsed);
    return parsed;
}

ParsedPath parse_posix(std::string_view text) {
    ParsedPath parsed;
    // The root is only a flag, and the leading slash then yields an empty component that is
    // dropped, so "//a" and "/a" parse alike.
    parsed.has_root = text.starts_with('/');
    split_components(text, 0, false, !parsed.has_root, [](char byte) { return byte == '/'; }, parsed);
    return parsed;
}

template <class Char>
bool ranges_equal(std::basic_string_view<Char> a_text, PathRange a, std::basic_string_view<Char> b_text, PathRange b) {
    return a.length == b.length && slice(a_text, a) == slice(b_text, b);
}

template <class Char>
bool prefixes_equal(std::basic_string_view<Char> a_text, const ParsedPath& a, std::basic_string_view<Char> b_text,
                    const ParsedPath& b) {
    if (a.prefix_kind != b.prefix_kind) return false;
    // Only the letter is folded; hash_beginning folds it the same way, and the two must change
    // together.
    if (is_drive_prefix(PrefixKind(a.prefix_kind))) {
        return ascii_upper(a_text[a.prefix_key[0].offset]) == ascii_upper(b_text[b.prefix_key[0].offset]);
    }
    return ranges_equal(a_text, a.prefix_key[0], b_text, b.prefix_key[0]) &&
           ranges_equal(a_text, a.prefix_key[1], b_text, b.prefix_key[1]);
}

// Whether `root`'s components are the first components of `path`. The last
// ones are compared first: roots that share a parent differ there.
template <class Char>
bool is_leading_part(std::basic_string_view<Char> root_text, const ParsedPath& root,
                     std::basic_string_view<Char> path_text, const ParsedPath& path) {
    // These tests read no text, so they come first; the size test also keeps the index into
    // `path.components` in range below.
    if (root.prefix_kind != path.prefix_kind || root.has_root != path.has_root ||
        root.components.size() > path.components.size()) {
        return false;
    }
    // The decrement happens inside the test because the index is unsigned. A root without
    // components, such as "/", skips the loop and contains every path with the same prefix and
    // root flag.
    for (std::size_t i = root.components.size(); i-- > 0;) {
        if (!ranges_equal(root_text, root.components[i], path_text, path.components[i])) return false;
    }
    return prefixes_equal(root_text, root, path_text, path);
}

template <class Char>
bool parsed_equal(std::basic_string_view<Char> a_text, const ParsedPath& a, std::basic_string_view<Char> b_text,
                  const ParsedPath& b) {
    // With equal counts, being a leading part means being the whole path.
    return a.components.size() == b.components.size() && is_leading_part(a_text, a, b_text, b);
}

// FNV-1a over code units. Marks that no code unit can take separate the
// parts, so that moving a boundary changes the hash.
class PathHasher {
public:
    void add(std::uint32_t value) { state_ = (state_ ^ value) * 0x100000001b3ULL; }
    // 0x110000 is above any 8-bit or 16-bit unit. Without the mark, the components "ab", "c" and
    // "a", "bc" would feed the same values.
    void mark() { add(0x110000); }
    template <class Char>
    void add_text(std::basic_string_view<Char> text) {
        // Going through the unsigned type stops a negative char from being sign-extended: byte
        // 0xE9 is added as 0xE9, not 0xFFFFFFE9.
        for (Char unit : text) add(std::uint32_t(std::make_unsigned_t<Char>(unit)));
        mark();
    }
    // Folds the high half into the low one, so that it still counts where size_t has 32 bits. The
    // state is left as it was, so more components can be added after reading a value.
    std::size_t value() const { return std::size_t(state_ ^ (state_ >> 32)); }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// What comes before the components: equal for a path and its leading parts.
template <class Char>
PathHasher hash_beginning(std::basic_string_view<Char> text, const ParsedPath& parsed) {
    PathHasher hasher;
    hasher.add(parsed.prefix_kind);
    if (is_drive_prefix(PrefixKind(parsed.prefix_kind))) {
        // Paths that compare equal must hash equal, so "c:" and "C:" both add 'C'.
        hasher.add(ascii_upper(text[parsed.prefix_key[0].offset]));
        hasher.mark();
    } else {
        hasher.add_text(slice(text, parsed.prefix_key[0]));
        hasher.add_text(slice(text, parsed.prefix_key[1]));
    }
    hasher.add(parsed.has_root ? 1 : 0);
    return hasher;
}

template <class Char>
std::size_t parsed_hash(std::basic_string_view<Char> text, const ParsedPath& parsed) {
    PathHasher hasher = hash_beginning(text, parsed);
    // Feeds the hasher exactly as leading_hashes does; otherwise a root's own hash would never
    // match the one computed from a path below it.
    for (PathRange component : parsed.components) hasher.add_text(slice(text, component));
    return hasher.value();
}

template <class Char>
void leading_hashes(std::basic_string_view<Char> text, const ParsedPath& parsed, std::vector<std::size_t>& hashes) {
    hashes.clear();
    PathHasher hasher = hash_beginning(text, parsed);
    // Entry n covers the first n components, so there is one entry more than components. For
    // "/a/b" they are the hashes of "/", "/a" and "/a/b".
    hashes.push_back(hasher.value());
    for (PathRange component : parsed.components) {
        hasher.add_text(slice(text, component));
        hashes.push_back(hasher.value());
    }
}

// The components of `path` after the first `skip`, joined by '/', still in
// the native code units; '/' is never part of a component.
template <class Char>
std::basic_string<Char> join_rest(std::basic_string_view<Char> text, const ParsedPath& path, std::size_t skip) {
    std::basic_string<Char> rest;
    if (skip < path.components.size()) {
        const PathRange first = path.components[skip];
        const PathRange last = path.components.back();
        // The span in the source text is an upper bound: between two kept components it holds at
        // least one separator, where the result has exactly one '/'.
        rest.reserve(last.offset + last.length - first.offset);
    }
    for (std::size_t i = skip; i < path.components.size(); ++i) {
        if (i > skip) rest.push_back(Char('/'));
        rest.append(slice(text, path.components[i]));
    }
    return rest;
}

std::string dirty_text(std::u16string_view text, const ParsedPath& path, std::size_t skip) {
    // Conversion comes last, after matching on native units, so text that changes in conversion
    // cannot affect which root a path belongs to.
    return utf16_to_utf8_lossy(join_rest(text, path, skip));
}

std::string dirty_text(std::string_view text, const ParsedPath& path, std::size_t skip) {
    std::string rest = join_rest(text, path, skip);
    // Valid text is returned as it is; only text that is not UTF-8 pays for a second string.
    if (!is_valid_utf8(rest)) rest = utf8_lossy(rest);
    return rest;
}

template <class Char>
std::optional<std::string> relative_dirty_path(std::basic_string_view<Char> path_text, const ParsedPath& path,
                                               std::basic_string_view<Char> root_text, const ParsedPath& root) {
    if (!is_leading_part(root_text, root, path_text, path)) return std::nullopt;
    // The root itself gives an empty string, not nullopt, and record_event_paths skips it.
    // "/r/a//b" under "/r" gives "a/b".
    return dirty_text(path_text, path, root.components.size());
}

// Only this choice depends on the platform; both parsers are compiled everywhere, so the windows_
// and posix_ functions work on either.
ParsedPath parse_native(NativeStringView text) {
#ifdef _WIN32
    return parse_windows(text);
#else
    return parse_posix(text);
#endif
}

}  // namespace

bool windows_paths_equal(std::u16string_view a, std::u16string_view b) {
    return parsed_equal(a, parse_windows(a), b, parse_windows(b));
}

std::size_t windows_path_hash(std::u16string_view path) { return parsed_hash(path, parse_windows(path)); }

std::optional<std::string> windows_relative_dirty_path(std::u16string_view path, std::u16string_view root) {
    return relative_dirty_path(path, parse_windows(path), root, parse_windows(root));
}

bool posix_paths_equal(std::string_view a, std::string_view b) {
    return parsed_equal(a, parse_posix(a), b, parse_posix(b));
}

std::size_t posix_path_hash(std::string_view path) { return parsed_hash(path, parse_posix(path)); }

std::optional<std::string> posix_relative_dirty_path(std::string_view path, std::string_view root) {
    return relative_dirty_path(path, parse_posix(path), root, parse_posix(root));
}

bool is_ignored_dirty_path(std::string_view rel) {
    for (std::string_view entry : {std::string_view(".git"), std::string_view(".tq")}) {
        // The unit after the name decides: ".git" and ".git/index" are ignored, ".gitignore" is
        // not. Nor is "sub/.git", since only the start of the path is tested. The size test must
        // precede the index.
        if (rel.starts_with(entry) && (rel.size() == entry.size() || rel[entry.size()] == '/')) return true;
    }
    return false;
}

// Each initializer reads the member before it, so the class must declare text_, parsed_ and hash_
// in this order. Since parsed_ holds offsets and not views, it stays valid when the object is
// copied.
NativePath::NativePath(NativeString text)
    : text_(std::move(text)), parsed_(parse_native(text_)), hash_(parsed_hash(NativeStringView(text_), parsed_)) {}

std::optional<std::string> NativePath::relative_to(const NativePath& root) const {
    return relative_dirty_path(NativeStringView(text_), parsed_, NativeStringView(root.text_), root.parsed_);
}

void NativePath::leading_part_hashes(std::vector<std::size_t>& hashes) const {
    leading_hashes(NativeStringView(text_), parsed_, hashes);
}

// Checks the real parts behind entry `count` of leading_part_hashes, because different paths may
// share a hash. Requiring exactly `count` components rejects a shorter root that also contains
// this path.
bool NativePath::leading_part_equals(std::size_t count, const NativePath& root) const {
    return root.parsed_.components.size() == count &&
           is_leading_part(NativeStringView(root.text_), root.parsed_, NativeStringView(text_), parsed_);
}

bool operator==(const NativePath& a, const NativePath& b) {
    // Different hashes settle the answer without reading text; equal ones may be a collision, so
    // the parts are still compared.
    return a.hash_ == b.hash_ && parsed_equal(NativeStringView(a.text_), a.parsed_, NativeStringView(b.text_), b.parsed_);
}

}  // namespace tq
