/*
 * Gives the calling process's id, which needs no handle or cleanup.
 */
#include "platform/process.hpp"

#include <windows.h>

namespace tq::platform {

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace tq::platform
