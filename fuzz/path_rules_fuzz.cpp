// Checks the path rules of both styles on arbitrary texts.
//
// Input: one style byte (bit 0: Windows rather than POSIX; bit 1: join Windows
// names with "/" rather than "\"), then fields separated by
// a line feed: path A, path B, then names. POSIX fields are raw bytes; Windows
// fields are little-endian UTF-16 code units, separated by the unit U+000A.
//
// Properties:
// - equality is reflexive and symmetric, and equal paths hash alike;
// - a path is its own leading part, with the empty text as the rest;
// - A followed by the names (each after one separator) gives back the names,
//   joined by "/" and repaired as dirty-path text, whenever A is a root that
//   two plain names can be appended to. The probe with two names guards
//   against texts that only become a prefix once names follow, such as "\"
//   before "server\share".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/unicode.hpp"
#include "tracking/path_rules.hpp"

namespace {

template <class Char>
struct Style;

template <>
struct Style<char> {
    static bool equal(std::string_view a, std::string_view b) { return tq::posix_paths_equal(a, b); }
    static std::size_t hash(std::string_view path) { return tq::posix_path_hash(path); }
    static std::optional<std::string> relative(std::string_view path, std::string_view root) {
        return tq::posix_relative_dirty_path(path, root);
    }
    static std::string lossy(std::string_view text) { return tq::utf8_lossy(text); }
    static bool is_separator(char c) { return c == '/'; }
    static char separator(bool) { return '/'; }
};

template <>
struct Style<char16_t> {
    static bool equal(std::u16string_view a, std::u16string_view b) { return tq::windows_paths_equal(a, b); }
    static std::size_t hash(std::u16string_view path) { return tq::windows_path_hash(path); }
    static std::optional<std::string> relative(std::u16string_view path, std::u16string_view root) {
        return tq::windows_relative_dirty_path(path, root);
    }
    static std::string lossy(std::u16string_view text) { return tq::utf16_to_utf8_lossy(text); }
    static bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
    static char16_t separator(bool slash) { return slash ? u'/' : u'\\'; }
};

void require(bool condition) {
    if (!condition) std::abort();
}

template <class Char>
std::vector<std::basic_string<Char>> split_fields(std::basic_string_view<Char> input) {
    std::vector<std::basic_string<Char>> fields(1);
    for (Char c : input) {
        if (c == Char('\n')) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// A name that stays one component in every path of its style.
template <class Char>
bool is_plain_name(const std::basic_string<Char>& name) {
    if (name.empty() || name == std::basic_string<Char>(1, Char('.'))) return false;
    for (Char c : name) {
        if (Style<Char>::is_separator(c)) return false;
    }
    return true;
}

template <class Char>
std::basic_string<Char> append_names(std::basic_string<Char> root, const std::vector<std::basic_string<Char>>& names,
                                     Char separator) {
    for (const auto& name : names) {
        root.push_back(separator);
        root.append(name);
    }
    return root;
}

template <class Char>
void check(std::basic_string_view<Char> input, bool slash) {
    using S = Style<Char>;
    using String = std::basic_string<Char>;
    const std::vector<String> fields = split_fields(input);
    const String& a = fields[0];
    const String b = fields.size() > 1 ? fields[1] : String();

    require(S::equal(a, a));
    require(S::equal(a, b) == S::equal(b, a));
    if (S::equal(a, b)) {
        require(S::hash(a) == S::hash(b));
        require(S::relative(a, b) == std::optional<std::string>(""));
    }
    require(S::relative(a, a) == std::optional<std::string>(""));

    std::vector<String> names;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        if (is_plain_name(fields[i])) names.push_back(fields[i]);
    }
    const Char separator = S::separator(slash);
    const std::vector<String> probe{String(1, Char('x')), String(1, Char('y'))};
    if (S::relative(append_names(a, probe, separator), a) != std::optional<std::string>("x/y")) return;

    String joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined.push_back(Char('/'));
        joined.append(name);
    }
    const String path = append_names(a, names, separator);
    require(S::relative(path, a) == S::lossy(joined));
    require(S::equal(path, a) == names.empty());
    if (names.empty()) require(S::hash(path) == S::hash(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool windows = data[0] & 1;
    const bool slash = data[0] & 2;
    ++data;
    --size;
    if (windows) {
        std::u16string units(size / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
        check<char16_t>(units, slash);
    } else {
        check<char>(std::string_view(reinterpret_cast<const char*>(data), size), slash);
    }
    return 0;
}
