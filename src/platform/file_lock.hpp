#pragma once

#include <cstdint>
#include <optional>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::platform {

// An exclusive lock on a file, held by this process until the lock goes
// (flock; LockFileEx on Windows). The system lets go of it when the process
// ends however it ends, so a crashed holder never leaves it taken.
class FileLock {
public:
    // Takes the lock on `path`, creating the file (private to the current
    // user) if it is missing; nothing, at once, while another holds it.
    // Errors are the bare system error.
    static Result<std::optional<FileLock>> try_take(NativeStringView path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release();

    std::intptr_t handle_ = -1;
};

}  // namespace tq::platform
