#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace tq::platform {

Result<std::optional<FileLock>> FileLock::try_take(NativeStringView path) {
    NativeString owned(path);
    // Never through a planted link; close-on-exec so that a daemon started
    // while it is held does not inherit, and so keep, the lock.
    int fd = ::open(owned.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_os_error();
    // The lock belongs to the open file description: another open of the
    // same file, in this process or another, is refused while it is held.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        ::close(fd);
        if (code == EWOULDBLOCK) return std::optional<FileLock>();
        return os_error(code);
    }
    return std::optional<FileLock>(FileLock(fd));
}

void FileLock::release() {
    // Closing the only descriptor of the description lets go of the lock.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace tq::platform
