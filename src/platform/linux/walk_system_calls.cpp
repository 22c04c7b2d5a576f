#include "platform/linux/walk_system_calls.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tq::platform {

int WalkSystemCalls::unshare_working_directory() { return ::unshare(CLONE_FS); }

// inotify takes a path, never a descriptor. "." in the directory itself is
// the cheapest path to look up (an absolute path costs a lookup per part,
// /proc's link to the descriptor more still), and like that link it names
// the directory opened, whatever was renamed since. The link serves where
// the working directory is shared, and for a directory that can be read
// but not searched, which fchdir refuses; it must be followed.
int WalkSystemCalls::add_watch(int inotify_fd, int dir_fd, std::uint32_t mask) {
    if (has_own_working_directory_ && ::fchdir(dir_fd) == 0) {
        is_in_watched_directory_ = true;
        return ::inotify_add_watch(inotify_fd, ".", mask);
    }
    std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    return ::inotify_add_watch(inotify_fd, link.c_str(), mask & ~IN_DONT_FOLLOW);
}

void WalkSystemCalls::leave_watched_directory() {
    if (!std::exchange(is_in_watched_directory_, false)) return;
    [[maybe_unused]] int back = ::chdir("/");
}

long WalkSystemCalls::read_directory(int dir_fd, void* buffer, std::size_t bytes) {
    return ::getdents64(dir_fd, buffer, bytes);
}

}  // namespace tq::platform
