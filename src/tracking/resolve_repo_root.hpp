#pragma once

#include <string_view>

#include "platform/native_string.hpp"

namespace tq {

// The record key for a root as the client gave it: the OS's final path of
// the object it names (links followed), or the text exactly as given when
// that cannot be had. Never fails.
NativeString resolve_repo_root(std::string_view repo_root);

}  // namespace tq
