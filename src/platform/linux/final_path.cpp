#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/file_system.hpp"

namespace tq::platform {
namespace {

// realpath asks readlink of every leading part of the path, about 0.6 µs
// each on the machines measured, where one openat2 and its close took about
// 1.35 µs whatever the depth: below this many components realpath is as cheap.
constexpr std::size_t FEWEST_COMPONENTS_FOR_ONE_WALK = 3;

// How many components the text has if realpath would give it back as it is,
// provided none is a link: absolute, with no empty, "." or ".." component,
// which it would take out. Zero otherwise, and for "/".
std::size_t components_in_final_form(NativeStringView path) {
    if (path.empty() || path.front() != '/') return 0;
    std::size_t count = 0;
    for (std::size_t start = 1; start < path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const NativeStringView component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return 0;
        ++count;
        start = end + 1;
    }
    // A trailing slash, which realpath takes out.
    return path.back() == '/' ? 0 : count;
}

// Whether the path reaches an object through no link: RESOLVE_NO_SYMLINKS
// makes the kernel refuse a link at any component, the last one included
// (O_NOFOLLOW is not given, so a last-component link is refused too, not
// opened). Any failure (a link, a missing component, a kernel before 5.6 or
// a filter refusing openat2) says no, and realpath tells; a root given
// through a link pays that refusal, about 1 µs, on top of realpath.
bool is_reached_without_links(const char* path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long descriptor = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (descriptor < 0) return false;
    ::close(static_cast<int>(descriptor));
    return true;
}

}  // namespace

std::optional<NativeString> final_path(NativeStringView path) {
    // The C interface would end the text at an embedded NUL and resolve some
    // other path.
    if (path.find('\0') != NativeStringView::npos) return std::nullopt;
    NativeString terminated(path);
    // Asked of every query's root. Clients mostly give one in its final form:
    // git's own path of the working tree, or the current directory.
    if (components_in_final_form(path) >= FEWEST_COMPONENTS_FOR_ONE_WALK &&
        is_reached_without_links(terminated.c_str()))
        return terminated;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(terminated.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return NativeString(resolved.get());
}

}  // namespace tq::platform
