/*
 * Lowers the soft file-size limit and ignores SIGXFSZ, whose default action ends the process, then
 * restores both on destruction.
 */
#include "scoped_file_size_limit.hpp"

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace tq::test {

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    previous_soft_ = limit.rlim_cur;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    // Read again so that the hard limit is written back as it stands now.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previous_soft_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler_);
}

}  // namespace tq::test
