/*
 * Writes a clock as its start id, generation and sequence joined by colons, and reads that text
 * back. Reading accepts only the exact form that writing gives, so two different accepted texts
 * never stand for the same clock. The start id is cut from a freshly drawn nonce.
 */
#include "tracking/change_clock.hpp"

#include <charconv>

#include "protocol/nonce.hpp"

namespace tq {
namespace {

// 64 bits tell starts apart.
constexpr std::size_t START_ID_DIGITS = 16;

bool is_start_id(std::string_view text) {
    return text.size() == START_ID_DIGITS &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A decimal number without sign, leading zero or anything after it.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value over 64 bits sets the error, while "12x" parses as 12 but stops short of the end;
    // both are refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string format_clock(const ChangeClock& clock) {
    return clock.start + ':' + std::to_string(clock.generation) + ':' + std::to_string(clock.sequence);
}

std::optional<ChangeClock> parse_clock(std::string_view text) {
    std::size_t first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view start = text.substr(0, first);
    auto generation = parse_number(text.substr(first + 1, second - first - 1));
    // A third colon would land in this part and make the number fail.
    auto sequence = parse_number(text.substr(second + 1));
    if (!is_start_id(start) || !generation || !sequence) return std::nullopt;
    return ChangeClock{std::string(start), *generation, *sequence};
}

Result<std::string> generate_start_id() {
    // A draw of its own, of which the clock shows a part.
    Result<std::string> drawn = generate_nonce();
    // A failed draw is passed on as the caller's error.
    if (!drawn) return std::move(drawn).error();
    return drawn->substr(0, START_ID_DIGITS);
}

}  // namespace tq
