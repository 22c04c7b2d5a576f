#pragma once

#include <cstddef>
#include <span>

#include "base/result.hpp"

namespace tq::platform {

// Fills `bytes` from the operating system's cryptographic random generator
// (getrandom, ProcessPrng). Fails with the message "unexpected situation".
Result<void> fill_random(std::span<std::byte> bytes);

}  // namespace tq::platform
