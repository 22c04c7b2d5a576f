/*
 * Asks file_trust about a directory the test has just made, which must come back private, and
 * about a path absent from it, which must fail.
 */
#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "native_path.hpp"
#include "temp_dir.hpp"

namespace tq::platform {
namespace {

TEST(FileTrustTest, WhatThisUserMadeIsPrivateAndAMissingFileAnError) {
    test::TempDir dir;
    Result<FileTrust> trust = file_trust(test::native_path(dir.path()));
    ASSERT_TRUE(trust) << trust.error().message();
    EXPECT_TRUE(trust->is_private());
    EXPECT_FALSE(file_trust(test::native_path(dir.path() / "missing")));
}

}  // namespace
}  // namespace tq::platform
