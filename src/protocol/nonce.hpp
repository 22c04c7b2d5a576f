#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tq {

inline constexpr std::size_t NONCE_BYTES = 32;

// 32 bytes of OS randomness as 64 lower-case hexadecimal digits.
Result<std::string> generate_nonce();

// Equal length and equal bytes, compared in time that does not depend on
// where the texts differ.
bool nonces_equal(std::string_view given, std::string_view expected);

}  // namespace tq
