#pragma once

#include <string>
#include <string_view>

namespace tq {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with one U+FFFD for every maximal ill-formed subsequence,
// as the Unicode Standard's recommended practice (and WHATWG's decoder) does.
std::string utf8_lossy(std::string_view bytes);

// Whether `units` is well-formed UTF-16 (every surrogate paired).
bool is_valid_utf16(std::u16string_view units);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-8 to UTF-16; ill-formed input is first repaired as by utf8_lossy.
std::u16string utf8_to_utf16(std::string_view bytes);

}  // namespace tq
