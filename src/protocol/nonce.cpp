/*
 * Makes random nonces as hexadecimal text, and compares two nonces without stopping at the first
 * difference.
 */
#include "protocol/nonce.hpp"

#include <array>
#include <cstddef>

#include "platform/random.hpp"

namespace tq {

Result<std::string> generate_nonce() {
    std::array<std::byte, NONCE_BYTES> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) return std::move(filled).error();

    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string nonce;
    nonce.reserve(2 * NONCE_BYTES);
    for (std::byte byte : bytes) {
        auto value = std::to_integer<unsigned>(byte);
        // High half first: 0xa7 becomes "a7", and 0x05 keeps its leading zero as "05".
        nonce.push_back(DIGITS[value >> 4]);
        nonce.push_back(DIGITS[value & 0x0f]);
    }
    return nonce;
}

bool nonces_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Differing bits are gathered and never cleared, so the loop needs no early exit.
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

}  // namespace tq
