/*
 * Takes an exclusive lock on a file without waiting, creating the file if absent. The open handle
 * is the lock, and contention comes back as an empty optional, apart from real errors.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

Result<std::optional<FileLock>> FileLock::try_take(NativeStringView path) {
    auto security = OwnerOnlySecurity::create();
    if (!security) return std::move(security).error();
    // Not inheritable (the attributes say so), so a daemon started while it
    // is held does not keep it.
    SECURITY_ATTRIBUTES attributes = security->attributes();
    // Sharing everything lets a second taker open the file too, so contention shows up at
    // LockFileEx, not as a sharing violation here.
    HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_os_error();
    // Zeroed offsets start the range at byte 0; it may reach past the end, so an empty file locks
    // too.
    OVERLAPPED whole_file{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole_file)) {
        // Read before CloseHandle, which may overwrite it.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return os_error(static_cast<int>(code));
    }
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle)));
}

void FileLock::release() {
    // Closing the handle unlocks what it locked.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Makes a repeated release do nothing.
    handle_ = -1;
}

}  // namespace tq::platform
