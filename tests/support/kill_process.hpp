#pragma once

#include <cstdint>

namespace tq::test {

// Kills (SIGKILL) a process that is not this process's child, such as a
// daemon that the command under test started in the background.
void kill_process(std::uint32_t pid);

}  // namespace tq::test
