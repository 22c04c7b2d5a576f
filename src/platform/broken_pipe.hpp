#pragma once

namespace tq::platform {

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process, so a report that cannot be written is simply
// dropped (nothing to do where the OS has no such signal).
void ignore_broken_pipe_signal();

}  // namespace tq::platform
