// The parts of NewFile that are the same on every system; creating, writing,
// renaming and closing are each system's own.
#include <utility>

#include "platform/file_system.hpp"

namespace tq::platform {

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() { close(); }

}  // namespace tq::platform
