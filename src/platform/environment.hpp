#pragma once

#include <optional>
#include <string_view>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<NativeString> environment_variable(std::string_view name);

// The current user's profile folder ($HOME, else the password database on
// Linux; FOLDERID_Profile on Windows), or nothing when it cannot be had.
std::optional<NativeString> profile_folder();

// The process's current directory.
Result<NativeString> current_directory();

}  // namespace tq::platform
