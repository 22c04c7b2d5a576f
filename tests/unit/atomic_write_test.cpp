// Uses POSIX paths and a file size limit; the Windows daemon's discovery file is checked end to end.
#ifndef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "discovery/atomic_write.hpp"
#include "file_text.hpp"
#include "scoped_file_size_limit.hpp"
#include "temp_dir.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using testing::MatchesRegex;

// Collects bare file names into a sorted set, so a temporary file left beside the target shows up
// as an extra element in an equality check. The iterator does not descend, so only direct entries
// are listed.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// temp_ must stay declared above target_, because members are built in declaration order and
// target_'s initializer calls temp_.path(). Each test gets its own fixture and so starts with an
// empty directory.
class AtomicWriteTest : public testing::Test {
protected:
    test::TempDir temp_;
    fs::path target_ = temp_.path() / "target.json";
};

TEST_F(AtomicWriteTest, PublishesTheBytesPrivatelyAndLeavesNothingElse) {
    // The explicit length keeps the NUL and what follows it: 4 + 2 + 1 + 6 = 13 bytes. Built from
    // the pointer alone, the string would stop after 6.
    std::string bytes("line\r\n\0binary", 13);
    ASSERT_TRUE(write_atomic(target_.string(), bytes));
    EXPECT_EQ(read_text(target_), bytes);
    // Equality, not a bit test: the mode must be exactly 0600, so any bit for group or others
    // fails too.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(temp_.path()), std::set<std::string>{"target.json"});
}

TEST_F(AtomicWriteTest, ReplacesAnExistingFile) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before write_atomic runs.
    std::ofstream(target_) << "old content that is longer";
    ASSERT_TRUE(write_atomic(target_.string(), "new"));
    EXPECT_EQ(read_text(target_), "new");
}

TEST_F(AtomicWriteTest, RelativePathLandsInTheCurrentDirectory) {
    fs::path previous = fs::current_path();
    fs::current_path(temp_.path());
    auto written = write_atomic("relative.json", "x");
    // The current directory belongs to the whole process, so it goes back before the first ASSERT,
    // which would return early and leave later tests in a directory that temp_ deletes.
    fs::current_path(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_text(temp_.path() / "relative.json"), "x");
    EXPECT_EQ(names_in(temp_.path()), std::set<std::string>{"relative.json"});
}

TEST_F(AtomicWriteTest, CreationFailureNamesTheTemporaryFile) {
    fs::path missing = temp_.path() / "missing";
    auto written = write_atomic((missing / "target.json").string(), "x");
    ASSERT_FALSE(written);
    // The temporary name is ".tmp" and six characters from A-Z, a-z, 0-9.
    EXPECT_THAT(written.error().message(),
                MatchesRegex("No such file or directory \\(os error 2\\) at path \"" + missing.string() +
                             "/\\.tmp[A-Za-z0-9]{6}\""));
    EXPECT_EQ(written.error().kind(), ErrorKind::Other);
}

TEST_F(AtomicWriteTest, WriteFailureNamesTheTemporaryFileAndKeepsTheOldFile) {
    std::ofstream(target_) << "old";
    std::string large(4096, 'x');
    Result<void> written;
    {
        // 100 bytes is below the 4096 to be written, so the write itself fails, after the
        // temporary file exists. The block confines the limit to this one call.
        test::ScopedFileSizeLimit limit(100);
        written = write_atomic(target_.string(), large);
    }
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), MatchesRegex("File too large \\(os error 27\\) at path \"" +
                                                        temp_.path().string() + "/\\.tmp[A-Za-z0-9]{6}\""));
    EXPECT_EQ(read_text(target_), "old");
    EXPECT_EQ(names_in(temp_.path()), std::set<std::string>{"target.json"});
}

TEST_F(AtomicWriteTest, RenameFailureIsTheBareSystemErrorAndRemovesTheTemporaryFile) {
    // A file cannot be renamed over a directory, so the failure comes at the last step, when the
    // temporary file is already written and has to be removed.
    fs::create_directories(target_ / "occupied");
    auto written = write_atomic(target_.string(), "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(temp_.path()), std::set<std::string>{"target.json"});
    EXPECT_TRUE(fs::is_directory(target_ / "occupied"));
}

TEST_F(AtomicWriteTest, QuotedPathEscapesQuotesAndBackslashes) {
    // The directory's real name is a"b\c. It does not exist, so creation fails and the message has
    // to quote the path, as a\"b\\c.
    fs::path odd = temp_.path() / "a\"b\\c";
    auto written = write_atomic((odd / "target.json").string(), "x");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(),
                testing::HasSubstr(" at path \"" + temp_.path().string() + "/a\\\"b\\\\c/.tmp"));
}

}  // namespace
}  // namespace tq

#endif
