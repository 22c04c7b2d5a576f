#include "platform/descriptor_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

namespace tq::platform {

std::optional<std::size_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is refused (EPERM above fs.nr_open); the
        // soft limit then stays as it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> open_descriptor_count() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    // The listing's own descriptor was among them.
    return count - 1;
}

}  // namespace tq::platform
