#include "temp_dir.hpp"

#include <random>
#include <string>
#include <system_error>

namespace tq::test {

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("tq-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            // Private whatever the mask, as a state directory must be: the
            // daemon refuses one that group or others may write to.
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            // Canonical, so paths the daemon reports (after resolving links
            // such as a symlinked /tmp) compare equal to the test's own.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tq::test
