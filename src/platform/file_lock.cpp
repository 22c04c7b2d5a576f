// The parts of FileLock that are the same on every system; taking and
// letting go are each system's own.
#include <utility>

#include "platform/file_lock.hpp"

namespace tq::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace tq::platform
