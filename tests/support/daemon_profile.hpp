#pragma once

#include <filesystem>

namespace tq::test {

// The profile folder the daemon under test takes as its user's: `home` (the
// HOME the test gives it) for the Linux daemon; under Wine, the Windows
// profile folder of the Wine prefix, which no variable moves.
std::filesystem::path daemon_profile_folder(const std::filesystem::path& home);

}  // namespace tq::test
