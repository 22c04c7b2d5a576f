#pragma once

#include <cstdint>

namespace tq::platform {

// This process's id as the operating system reports it.
std::uint32_t current_process_id();

}  // namespace tq::platform
