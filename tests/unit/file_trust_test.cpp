#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace tq::platform {
namespace {

NativeString native(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.u16string();
#else
    return path.string();
#endif
}

TEST(FileTrustTest, WhatThisUserMadeIsPrivateAndAMissingFileAnError) {
    test::TempDir dir;
    Result<FileTrust> trust = file_trust(native(dir.path()));
    ASSERT_TRUE(trust) << trust.error().message();
    EXPECT_TRUE(trust->is_private());
    EXPECT_FALSE(file_trust(native(dir.path() / "missing")));
}

}  // namespace
}  // namespace tq::platform
