/*
 * Converts the root to native text once, so the fallback returns exactly what the platform lookup
 * was given.
 */
#include "tracking/resolve_repo_root.hpp"

#include "platform/file_system.hpp"

namespace tq {

NativeString resolve_repo_root(std::string_view repo_root) {
    NativeString given = native_from_utf8(repo_root);
    if (std::optional<NativeString> resolved = platform::final_path(given)) return std::move(*resolved);
    return given;
}

}  // namespace tq
