#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "native_path.hpp"
#include "temp_dir.hpp"

namespace tq::platform {
namespace {

// Each take opens the file anew, as another process would: the system
// refuses the second while the first holds it, whichever process asks.
TEST(FileLockTest, IsHeldByOneTakerAtATimeAndFreedWithItsHolder) {
    test::TempDir dir;
    const NativeString path = test::native_path(dir.path() / "start.lock");
    Result<std::optional<FileLock>> first = FileLock::try_take(path);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);

    Result<std::optional<FileLock>> second = FileLock::try_take(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second);

    first->reset();
    Result<std::optional<FileLock>> third = FileLock::try_take(path);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(*third);
}

TEST(FileLockTest, ADirectoryThatIsMissingIsAnError) {
    test::TempDir dir;
    EXPECT_FALSE(FileLock::try_take(test::native_path(dir.path() / "missing" / "start.lock")));
}

}  // namespace
}  // namespace tq::platform
