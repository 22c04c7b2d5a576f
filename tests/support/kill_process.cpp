#include "kill_process.hpp"

#include <signal.h>

#include <climits>

namespace tq::test {

void kill_process(std::uint32_t pid) {
    // 0 and ids that turn negative would address process groups.
    if (pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace tq::test
