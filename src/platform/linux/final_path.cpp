#include <stdlib.h>
#include <memory>

#include "platform/file_system.hpp"

namespace tq::platform {

std::optional<NativeString> final_path(NativeStringView path) {
    // The C interface would end the text at an embedded NUL and resolve some
    // other path.
    if (path.find('\0') != NativeStringView::npos) return std::nullopt;
    const NativeString terminated(path);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(terminated.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return NativeString(resolved.get());
}

}  // namespace tq::platform
