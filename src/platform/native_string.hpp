#pragma once

#include <string>
#include <string_view>

namespace tq {

// Path texts as the operating system spells them: bytes on Linux, UTF-16 code
// units on Windows (char16_t here; the Windows layer converts to wchar_t at the
// API boundary). They may hold sequences that are not valid text.
#ifdef _WIN32
using NativeChar = char16_t;
inline constexpr NativeChar NATIVE_SEPARATOR = u'\\';
#else
using NativeChar = char;
inline constexpr NativeChar NATIVE_SEPARATOR = '/';
#endif
using NativeString = std::basic_string<NativeChar>;
using NativeStringView = std::basic_string_view<NativeChar>;

// UTF-8 text (as it arrives on the wire) in the native spelling.
NativeString native_from_utf8(std::string_view utf8);

// A native text as UTF-8, with every sequence that is not valid text replaced
// by U+FFFD: the form of dirty paths and of paths shown in messages.
std::string native_to_utf8_lossy(NativeStringView text);

// Whether a native text is valid Unicode throughout.
bool is_valid_native_text(NativeStringView text);

// `base` joined with `name` by the platform's separator.
NativeString join_native_path(NativeStringView base, NativeStringView name);

}  // namespace tq
