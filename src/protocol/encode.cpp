/*
 * Writes responses as compact JSON straight into the caller's string, with no tree in between.
 * encode_response() picks the fixed text for the response's type and fills in numbers, strings and
 * path lists through the helpers. All free text passes through append_json_string(), which copies
 * clean stretches whole and looks up escapes in a table built at compile time. Output is only
 * appended, so what `out` already holds is kept.
 */
#include "protocol/encode.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace tq::protocol {
namespace {

// For each byte, the text that replaces it inside a JSON string, or nothing
// when the byte is copied as it is (everything from 0x20 up but '"' and '\').
constexpr std::array<std::string_view, 256> make_escape_table() {
    constexpr std::string_view CONTROL_ESCAPES[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    // Entries start as empty views, the mark for "copy as is". The filled ones view string
    // literals, which outlive this function.
    std::array<std::string_view, 256> table{};
    for (std::size_t byte = 0; byte < 32; ++byte) table[byte] = CONTROL_ESCAPES[byte];
    table['"'] = "\\\"";
    table['\\'] = "\\\\";
    return table;
}

constexpr std::array<std::string_view, 256> ESCAPES = make_escape_table();

// Whether any of the eight bytes in `word` needs escaping: is below 0x20, or is
// '"' or '\'. Bytes from 0x80 up never match, so UTF-8 passes at full speed.
constexpr bool word_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGHS = 0x8080808080808080;
    // Subtracting 1 sets the high bit of a zero byte; ~v discards bytes that had it already. A
    // borrow can disturb a higher byte only after a true hit below, so the yes or no stays exact.
    auto has_zero_byte = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    // The same trick with 0x20: 0x0a becomes 0xea, high bit set, while 'A' (0x41) becomes 0x21 and
    // does not count.
    bool has_control = ((word - ONES * 0x20) & ~word & HIGHS) != 0;
    return has_control || has_zero_byte(word ^ (ONES * '"')) || has_zero_byte(word ^ (ONES * '\\'));
}

void append_unsigned(std::uint64_t value, std::string& out) {
    // The largest 64-bit value has 20 digits, and to_chars writes no terminator.
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_paths(const std::vector<std::string>& paths, std::string& out) {
    // Two quotes and a comma per path; escapes are rare enough to grow into.
    std::size_t estimate = 2;
    // For "a" and "bc" this gives 2 + 4 + 5 = 11, one more than ["a","bc"] needs, as the last path
    // has no comma.
    for (const auto& path : paths) estimate += path.size() + 3;
    out.reserve(out.size() + estimate);
    append_path_list(paths, out);
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
    out.push_back('"');
    // `run` is the start of the bytes passed over but not yet copied; they are flushed before an
    // escape and at the end.
    const char* run = text.data();
    const char* end = run + text.size();
    const char* at = run;
    while (at != end) {
        if (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if (!word_needs_escape(word)) {
                at += 8;
                continue;
            }
        }
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        std::string_view escape = ESCAPES[static_cast<unsigned char>(*at)];
        if (!escape.empty()) {
            out.append(run, at);
            out.append(escape);
            run = at + 1;
        }
        ++at;
    }
    out.append(run, end);
    out.push_back('"');
}

void encode_response(const DaemonResponse& response, std::string& out) {
    std::visit(
        [&out](const auto& variant) {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, Pong>) {
                out.append(R"({"Pong":{"pid":)");
                append_unsigned(variant.pid, out);
                out.append(R"(,"watched_repos":)");
                append_unsigned(variant.watched_repos, out);
                out.append("}}");
            } else if constexpr (std::is_same_v<Variant, WarmingUp>) {
                out.append(R"("WarmingUp")");
            } else if constexpr (std::is_same_v<Variant, DirtyPaths>) {
                out.append(R"({"DirtyPaths":)");
                append_paths(variant.paths, out);
                out.push_back('}');
            } else if constexpr (std::is_same_v<Variant, EncodedDirtyPaths>) {
                constexpr std::string_view OPENING = R"({"DirtyPaths":)";
                // One allocation at most, the last byte being for the closing brace. `list` must
                // not be null.
                out.reserve(out.size() + OPENING.size() + variant.list->size() + 1);
                out.append(OPENING);
                out.append(*variant.list);
                out.push_back('}');
            } else if constexpr (std::is_same_v<Variant, Ack>) {
                out.append(R"("Ack")");
            } else if constexpr (std::is_same_v<Variant, Changes>) {
                out.append(R"({"Changes":{"clock":)");
                append_json_string(variant.clock, out);
                out.append(variant.fresh ? R"(,"fresh":true,"paths":)" : R"(,"fresh":false,"paths":)");
                append_paths(variant.paths, out);
                out.append("}}");
            } else {
                // A new response type without a branch of its own stops the build here.
                static_assert(std::is_same_v<Variant, Error>);
                out.append(R"({"Error":)");
                append_json_string(variant.message, out);
                out.push_back('}');
            }
        },
        response);
}

}  // namespace tq::protocol
