#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

// One code point decoded from the start of a text and the code units it
// took; for an ill-formed start, no code point and the units that one U+FFFD
// stands for.
struct DecodeStep {
    bool valid;
    char32_t code_point;
    std::size_t length;
};

// The first code point of `bytes` (not empty). For ill-formed UTF-8 the
// length is that of the maximal subpart: the longest prefix that could still
// have begun a well-formed sequence (at least one byte).
DecodeStep decode_utf8_step(std::string_view bytes);

// The first code point of `units` (not empty); an unpaired surrogate is one
// ill-formed unit.
DecodeStep decode_utf16_step(std::u16string_view units);

// Appends the UTF-8 encoding of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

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
