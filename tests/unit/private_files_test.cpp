#ifdef __linux__

#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/atomic_write.hpp"
#include "platform/file_system.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;

fs::perms permissions_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// The nonce's file and the directories above it are private by their own
// modes, whatever mask the daemon was started with: a mask of 0 must not open
// them up. The temporary file is checked before its rename, while it is
// still the name other users could see.
class PrivateFilesTest : public testing::TestWithParam<unsigned> {
protected:
    test::TempDir temp_;
};

TEST_P(PrivateFilesTest, TemporaryFileTargetAndDirectoriesAreTheOwnersAlone) {
    test::ScopedUmask mask(GetParam());
    const fs::path state = temp_.path() / "a" / "state";
    ASSERT_TRUE(platform::create_directories(state.string()));
    EXPECT_EQ(permissions_of(temp_.path() / "a"), fs::perms::owner_all);
    EXPECT_EQ(permissions_of(state), fs::perms::owner_all);

    auto temporary = platform::NewFile::create((state / ".tmpTEST01").string());
    ASSERT_TRUE(temporary) << temporary.error().message();
    EXPECT_EQ(permissions_of(state / ".tmpTEST01"), fs::perms::owner_read | fs::perms::owner_write);
    temporary->remove();

    ASSERT_TRUE(write_atomic((state / "daemon-endpoint.json").string(), "{}"));
    EXPECT_EQ(permissions_of(state / "daemon-endpoint.json"), fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Masks, PrivateFilesTest, testing::Values(0000u, 0022u, 0077u));

}  // namespace
}  // namespace tq

#endif
