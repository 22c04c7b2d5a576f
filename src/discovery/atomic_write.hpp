#pragma once

#include <string_view>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq {

inline constexpr std::string_view TEMP_FILE_PREFIX = ".tmp";
inline constexpr std::size_t TEMP_NAME_RANDOM_CHARS = 6;
inline constexpr std::size_t TEMP_NAME_ATTEMPTS = 65536;

// Publishes `bytes` at `path` completely or not at all, through a private
// temporary file beside it that is renamed over the target.
Result<void> write_atomic(NativeStringView path, std::string_view bytes);

}  // namespace tq
