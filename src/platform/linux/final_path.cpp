#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/file_system.hpp"

namespace tq::platform {
namespace {

// Whether realpath would give the text back as it is, provided no component
// is a link: absolute, with no empty, "." or ".." component, which it would
// take out.
bool is_in_final_form(NativeStringView path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const NativeStringView component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == NativeStringView::npos) return true;
        start = end + 1;
    }
}

// Whether the path reaches an object through no link: RESOLVE_NO_SYMLINKS
// makes the kernel refuse a link at any component, the last one included
// (O_NOFOLLOW is not given, so a last-component link is refused too, not
// opened). One walk and a close, where realpath asks readlink of every
// leading part, the whole path again each time. Any failure (a link, a
// missing component, a kernel before 5.6 or a filter refusing openat2) says
// no, and realpath tells.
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
    // Asked of every query's root; a root is mostly given in its final form.
    if (is_in_final_form(path) && is_reached_without_links(terminated.c_str())) return terminated;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(terminated.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return NativeString(resolved.get());
}

}  // namespace tq::platform
