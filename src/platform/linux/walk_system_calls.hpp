#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

namespace tq::platform {

// The system calls a walk makes to open, watch and list a directory. The
// watcher makes the kernel's; a test overrides some to make them fail as the
// kernel can (out of descriptors or memory, an I/O error).
class WalkSystemCalls {
public:
    virtual ~WalkSystemCalls() = default;

    // Gives the calling thread a working directory that no other thread
    // shares, which add_watch() may then move. Call it on the thread that
    // walks, before its first walk.
    void take_own_working_directory() { has_own_working_directory_ = unshare_working_directory() == 0; }

    // unshare(CLONE_FS), which a sandbox may refuse.
    virtual int unshare_working_directory();
    virtual int open_at(int dir_fd, const char* path, int flags) { return ::openat(dir_fd, path, flags); }
    // Watches the directory open at `dir_fd`, a directory opened without
    // following links. May leave the thread's working directory there.
    virtual int add_watch(int inotify_fd, int dir_fd, std::uint32_t mask);
    // Back at the root once a walk has ended, so that the working directory
    // keeps no file system busy (umount refuses one that is).
    void leave_watched_directory();
    // Reads entries as getdents64 does: the bytes read, 0 at the end, or -1
    // and errno.
    virtual long read_directory(int dir_fd, void* buffer, std::size_t bytes);

private:
    bool has_own_working_directory_ = false;
    bool is_in_watched_directory_ = false;
};

}  // namespace tq::platform
