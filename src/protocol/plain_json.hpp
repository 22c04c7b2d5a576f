#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/unicode.hpp"

namespace tq::protocol {

// How far read_plain_json got with a text.
enum class PlainRead {
    Accepted,  // the handler took every event, and the text ended after the value
    Refused,   // the handler returned false; it holds its own diagnosis
    NotPlain,  // the text holds something this reader leaves to the full parser
};

// Containers nested deeper than this are left to the full parser.
inline constexpr std::size_t PLAIN_JSON_MAX_DEPTH = 16;

// Reads a JSON text made only of objects, arrays and strings with neither
// escapes nor control characters, which is what clients send, and calls the
// SAX handler of nlohmann-json's interface with exactly the events, in the
// order, that nlohmann::json::sax_parse in strict mode calls for that text
// (start_object and start_array with the unknown size, -1). It takes ten to
// twenty times less time: that parser's lexer copies the text byte by byte,
// twice. Whatever else the text holds (an escape, a number, a literal, a
// control or ill-formed UTF-8 byte in a string, deeper nesting, a syntax
// error) gives NotPlain, possibly after some events: the caller then gives
// the whole text to the full parser with a fresh handler. The whitespace is
// JSON's: space, tab, line feed and carriage return.
template <class Handler>
PlainRead read_plain_json(std::string_view text, Handler& handler) {
    constexpr auto UNKNOWN_SIZE = static_cast<std::size_t>(-1);
    std::size_t at = 0;
    auto skip_whitespace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    auto next_is = [&](char c) {
        skip_whitespace();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    std::string scratch;
    // Reads the string that starts at the next token into `scratch`.
    auto read_string = [&] {
        if (!next_is('"')) return false;
        const std::size_t end = text.find('"', at);
        if (end == std::string_view::npos) return false;
        const std::string_view content = text.substr(at, end - at);
        at = end + 1;
        // Two OR reductions of bytes with no early exit: the form the
        // compiler takes sixteen or more bytes a step for (a loop of bool
        // conjunctions it took one byte a step, 13 instructions a byte).
        std::uint8_t special = 0;
        std::uint8_t every_bit = 0;
        for (const char c : content) {
            const auto byte = static_cast<std::uint8_t>(c);
            special |= static_cast<std::uint8_t>(byte < 0x20) | static_cast<std::uint8_t>(byte == '\\');
            every_bit |= byte;
        }
        if (special != 0 || (every_bit >= 0x80 && !is_valid_utf8(content))) return false;
        scratch.assign(content);
        return true;
    };
    // Reads a member name and its colon; the value follows.
    auto read_key = [&] {
        if (!read_string()) return PlainRead::NotPlain;
        if (!handler.key(scratch)) return PlainRead::Refused;
        return next_is(':') ? PlainRead::Accepted : PlainRead::NotPlain;
    };

    // The open containers, innermost last: '{' or '['.
    std::array<char, PLAIN_JSON_MAX_DEPTH> open{};
    std::size_t depth = 0;
    for (;;) {
        // A value is due.
        skip_whitespace();
        if (at >= text.size()) return PlainRead::NotPlain;
        const char first = text[at];
        if (first == '{' || first == '[') {
            if (depth == open.size()) return PlainRead::NotPlain;
            ++at;
            const bool is_object = first == '{';
            if (!(is_object ? handler.start_object(UNKNOWN_SIZE) : handler.start_array(UNKNOWN_SIZE)))
                return PlainRead::Refused;
            if (!next_is(is_object ? '}' : ']')) {
                open[depth++] = first;
                if (is_object) {
                    if (const PlainRead key = read_key(); key != PlainRead::Accepted) return key;
                }
                continue;
            }
            if (!(is_object ? handler.end_object() : handler.end_array())) return PlainRead::Refused;
        } else if (first == '"') {
            if (!read_string()) return PlainRead::NotPlain;
            if (!handler.string(scratch)) return PlainRead::Refused;
        } else {
            return PlainRead::NotPlain;
        }

        // A value is done: close what it completes, up to the next value.
        for (;;) {
            if (depth == 0) {
                skip_whitespace();
                return at == text.size() ? PlainRead::Accepted : PlainRead::NotPlain;
            }
            const bool in_object = open[depth - 1] == '{';
            if (next_is(',')) {
                if (in_object) {
                    if (const PlainRead key = read_key(); key != PlainRead::Accepted) return key;
                }
                break;
            }
            if (!next_is(in_object ? '}' : ']')) return PlainRead::NotPlain;
            --depth;
            if (!(in_object ? handler.end_object() : handler.end_array())) return PlainRead::Refused;
        }
    }
}

}  // namespace tq::protocol
