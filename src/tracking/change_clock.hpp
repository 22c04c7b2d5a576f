#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tq {

// A point in a root's changes: the daemon's start, the root's watch
// generation and the last event sequence number included. Its text is ASCII,
// "START:GENERATION:SEQUENCE", opaque to clients.
struct ChangeClock {
    std::string start;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    friend bool operator==(const ChangeClock&, const ChangeClock&) = default;
};

std::string format_clock(const ChangeClock& clock);

// Nothing for any text format_clock cannot have written.
std::optional<ChangeClock> parse_clock(std::string_view text);

// A name for this start of the daemon, drawn from the OS's randomness apart
// from the nonce, which must never be shown.
Result<std::string> generate_start_id();

}  // namespace tq
