/*
 * Derives both trust flags from one stat call's owner and mode bits.
 */
#include "platform/file_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace tq::platform {

Result<FileTrust> file_trust(NativeStringView path) {
    struct stat info {};
    if (::stat(NativeString(path).c_str(), &info) != 0) return last_os_error();
    // Mode 0664 counts as writable by others through S_IWGRP; 0644 does not.
    return FileTrust{info.st_uid != ::geteuid(), (info.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace tq::platform
