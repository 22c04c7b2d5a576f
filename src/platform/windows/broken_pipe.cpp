/*
 * Does nothing, because Windows raises no signal when a pipe breaks: the write fails.
 */
#include "platform/broken_pipe.hpp"

namespace tq::platform {

void ignore_broken_pipe_signal() {}

}  // namespace tq::platform
