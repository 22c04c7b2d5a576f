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

NativeString join_native_path(NativeStringView base, NativeStringView name) {
    NativeString joined;
    joined.reserve(base.size() + 1 + name.size());
    joined.append(base);
    // A root such as "/" or "C:\" already ends in the separator.
    if (!base.empty() && base.back() != NATIVE_SEPARATOR) joined.push_back(NATIVE_SEPARATOR);
    joined.append(name);
    return joined;
}

}  // namespace tq
