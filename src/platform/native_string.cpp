#include "platform/native_string.hpp"

#include "text/unicode.hpp"

namespace tq {

#ifdef _WIN32

NativeString native_from_utf8(std::string_view utf8) { return utf8_to_utf16(utf8); }

std::string native_to_utf8_lossy(NativeStringView text) { return utf16_to_utf8_lossy(text); }

bool is_valid_native_text(NativeStringView text) { return is_valid_utf16(text); }

#else

NativeString native_from_utf8(std::string_view utf8) { return NativeString(utf8); }

std::string native_to_utf8_lossy(NativeStringView text) { return utf8_lossy(text); }

bool is_valid_native_text(NativeStringView text) { return is_valid_utf8(text); }

#endif

#ifdef _WIN32

namespace {

bool is_separator(NativeChar c) { return c == u'\\' || c == u'/'; }

bool starts_with_drive(NativeStringView path) {
    if (path.size() < 2 || path[1] != u':') return false;
    return (path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z');
}

// The length of the drive ("C:", "\\?\C:") or share ("\\server\share") that
// begins `base`, or 0.
std::size_t volume_length(NativeStringView base) {
    if (starts_with_drive(base)) return 2;
    if (base.size() < 2 || !is_separator(base[0]) || !is_separator(base[1])) return 0;
    if (base.size() >= 6 && base[2] == u'?' && is_separator(base[3]) && starts_with_drive(base.substr(4))) return 6;
    std::size_t end = 2;
    for (int names = 0; names < 2; ++names) {
        while (end < base.size() && !is_separator(base[end])) ++end;
        if (names == 0 && end < base.size()) ++end;
    }
    return end;
}

}  // namespace

#endif

NativeString join_native_path(NativeStringView base, NativeStringView name) {
#ifdef _WIN32
    // As the system reads them: a name with its own drive or share stands
    // alone, and a rooted name ("\tmp\x", "/tmp/x") is on base's volume.
    if (starts_with_drive(name) || (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]))) {
        return NativeString(name);
    }
    if (!name.empty() && is_separator(name[0])) {
        return NativeString(base.substr(0, volume_length(base))) + NativeString(name);
    }
#endif
    NativeString joined;
    joined.reserve(base.size() + 1 + name.size());
    joined.append(base);
    // A root such as "/" or "C:\" already ends in the separator.
    if (!base.empty() && base.back() != NATIVE_SEPARATOR) joined.push_back(NATIVE_SEPARATOR);
    joined.append(name);
    return joined;
}

}  // namespace tq
