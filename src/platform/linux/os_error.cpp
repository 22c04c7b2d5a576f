#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tq::platform {

Error os_error(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string message = std::string(text) + " (os error " + std::to_string(code) + ")";
    bool name_taken = code == EEXIST || code == EADDRINUSE;
    return Error(std::move(message), name_taken ? ErrorKind::AlreadyExists : ErrorKind::Other);
}

Error last_os_error() { return os_error(errno); }

}  // namespace tq::platform
