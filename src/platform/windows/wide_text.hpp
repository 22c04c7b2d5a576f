#pragma once

#include <string>
#include <string_view>

#include "platform/native_string.hpp"

namespace tq::platform {

// Native texts are UTF-16 code units; the API spells them wchar_t, which is
// the same size here.
static_assert(sizeof(wchar_t) == sizeof(NativeChar));

// A native text as the null-terminated wide string the API takes.
inline std::wstring to_wide(NativeStringView text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline NativeString from_wide(std::wstring_view text) {
    return NativeString(reinterpret_cast<const NativeChar*>(text.data()), text.size());
}

}  // namespace tq::platform
