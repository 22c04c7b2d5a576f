/*
 * Fills a buffer with random bytes from the kernel.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tq::platform {

Result<void> fill_random(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t got = getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error("unexpected situation");
        }
        // A call may return less than asked: with 300 wanted and 256 got, the next asks for 44.
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace tq::platform
