#pragma once

#include <chrono>
#include <cstddef>

namespace tq::protocol {

// Bytes one connection may send in all; never refilled.
inline constexpr std::size_t REQUEST_READ_LIMIT = 1'048'576;
// How long the connection may take to deliver each request line.
inline constexpr std::chrono::seconds REQUEST_IDLE_TIMEOUT{10};

}  // namespace tq::protocol
