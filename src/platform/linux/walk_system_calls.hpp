#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>

#include <cstdint>

namespace tq::platform {

// The system calls a walk makes to watch and list a directory. The watcher
// makes the kernel's; a test overrides some to make them fail as the kernel
// can (out of descriptors or memory, an I/O error).
class WalkSystemCalls {
public:
    virtual ~WalkSystemCalls() = default;

    virtual int add_watch(int inotify_fd, const char* path, std::uint32_t mask) {
        return ::inotify_add_watch(inotify_fd, path, mask);
    }
    virtual int open_at(int dir_fd, const char* path, int flags) { return ::openat(dir_fd, path, flags); }
    // Sets errno and returns nothing at an error; leaves errno alone at the end.
    virtual dirent* read_directory(DIR* dir) { return ::readdir(dir); }
};

}  // namespace tq::platform
