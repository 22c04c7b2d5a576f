/*
 * Ignores SIGPIPE process-wide, so writing to a closed pipe fails with EPIPE.
 */
#include "platform/broken_pipe.hpp"

#include <csignal>

namespace tq::platform {

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tq::platform
