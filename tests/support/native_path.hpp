#pragma once

#include <filesystem>

#include "platform/native_string.hpp"

namespace tq::test {

// A path in the form the platform layer takes: UTF-16 on Windows, bytes
// elsewhere.
inline NativeString native_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.u16string();
#else
    return path.string();
#endif
}

}  // namespace tq::test
