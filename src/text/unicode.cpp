/*
 * Checks UTF-8 and UTF-16 text and converts between them, one code point at a time. Two step
 * decoders look only at the front of a view and report how many units they took, at least one even
 * for ill-formed input. The loops over whole texts drop that many units and go round again, so
 * they always end and never hand a decoder an empty view. The validators stop at the first
 * ill-formed step, while the converters write U+FFFD for it and go on.
 */
#include "text/unicode.hpp"

#include <cstdint>
#include <cstring>

namespace tq {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
    } else {
        // U+1F600 leaves 0xF600 here: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
        // give 0xDE00.
        code_point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (code_point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (code_point & 0x3FF)));
    }
}

}  // namespace

DecodeStep decode_utf8_step(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    if (lead < 0x80) return {true, lead, 1};

    std::size_t needed = 0;
    char32_t code_point = 0;
    // The second byte's range narrows for some leads: that is what rules out
    // overlongs, surrogates and values above U+10FFFF.
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; like stray
    // continuation bytes and F5 upwards, they fail as a single byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {false, 0, 1};
    }

    for (std::size_t i = 1; i <= needed; ++i) {
        // The text ends inside a sequence: the bytes so far count as one ill-formed unit, so a
        // final E2 82 gives length 2.
        if (i >= bytes.size()) return {false, 0, i};
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        const std::uint8_t low = i == 1 ? second_low : 0x80;
        const std::uint8_t high = i == 1 ? second_high : 0xBF;
        // The offending byte is not counted, since it may begin a character of its own: E2 82 41
        // fails with length 2, and the 41 is then decoded as "A".
        if (byte < low || byte > high) return {false, 0, i};
        // E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    return {true, code_point, needed + 1};
}

// Checks nothing: the code point must be no surrogate and at most U+10FFFF, which holds for
// whatever a valid decode step gives.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

DecodeStep decode_utf16_step(std::u16string_view units) {
    const char16_t first = units[0];
    if (!is_surrogate(first)) return {true, first, 1};
    if (is_high_surrogate(first) && units.size() > 1 && is_low_surrogate(units[1])) {
        return {true, 0x10000 + ((char32_t(first - 0xD800) << 10) | char32_t(units[1] - 0xDC00)), 2};
    }
    // A high surrogate without its partner takes one unit only, so the unit after it is still
    // decoded by itself.
    return {false, 0, 1};
}

bool is_valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    while (!bytes.empty()) {
        // Runs of ASCII, most of any text here, eight bytes a step.
        std::uint64_t word = 0;
        while (bytes.size() >= sizeof(word)) {
            // Copied because the view may start at any alignment; byte order is irrelevant, as the
            // mask is the same for every byte.
            std::memcpy(&word, bytes.data(), sizeof(word));
            if ((word & HIGH_BITS) != 0) break;
            bytes.remove_prefix(sizeof(word));
        }
        if (bytes.empty()) break;
        if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const DecodeStep step = decode_utf8_step(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: an ill-formed byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const DecodeStep step = decode_utf8_step(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            append_utf8(out, REPLACEMENT);
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

bool is_valid_utf16(std::u16string_view units) {
    while (!units.empty()) {
        const DecodeStep step = decode_utf16_step(units);
        if (!step.valid) return false;
        units.remove_prefix(step.length);
    }
    return true;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    while (!units.empty()) {
        const DecodeStep step = decode_utf16_step(units);
        append_utf8(out, step.valid ? step.code_point : REPLACEMENT);
        units.remove_prefix(step.length);
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
    std::u16string out;
    // Always enough: no step yields more UTF-16 units than the bytes it took, four bytes giving
    // two units at most.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const DecodeStep step = decode_utf8_step(bytes);
        append_utf16(out, step.valid ? step.code_point : REPLACEMENT);
        bytes.remove_prefix(step.length);
    }
    return out;
}

}  // namespace tq
