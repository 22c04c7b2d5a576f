#pragma once

#include <filesystem>
#include <string>

namespace tq::test {

// Stops a daemon that the command under test published in a test's own
// state directory after the guard was set up. Such a daemon is not this
// test's child, so it is stopped through its socket, and killed if that fails.
class StartedDaemonGuard {
public:
    explicit StartedDaemonGuard(std::filesystem::path state_dir);
    ~StartedDaemonGuard();
    StartedDaemonGuard(const StartedDaemonGuard&) = delete;
    StartedDaemonGuard& operator=(const StartedDaemonGuard&) = delete;

private:
    std::filesystem::path state_dir_;
    std::string published_before_;
};

}  // namespace tq::test
