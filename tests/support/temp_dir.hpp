#pragma once

#include <filesystem>

namespace tq::test {

// A fresh directory under the system's temporary directory, its owner's
// alone (0700), removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tq::test
