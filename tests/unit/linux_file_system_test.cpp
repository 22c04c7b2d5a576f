/*
 * Checks, on Linux only, how files are created, written and renamed and how missing directories
 * are made, working inside a temporary directory. NewFile::create yields a result that has to be
 * tested before use; a success is then written, flushed and renamed in that order. The parent
 * lookup is driven by a table of path texts instead.
 */
#ifdef __linux__

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "platform/file_system.hpp"
#include "temp_dir.hpp"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

struct ParentCase {
    std::string path;
    std::string parent;
};

// Names each case by its path, not by the bytes of the struct.
void PrintTo(const ParentCase& c, std::ostream* os) { *os << testing::PrintToString(c.path); }

class ParentDirectory : public testing::TestWithParam<ParentCase> {};

TEST_P(ParentDirectory, DropsTheLastComponent) { EXPECT_EQ(parent_directory(GetParam().path), GetParam().parent); }

// A run of separators counts as one, so /a//b gives /a. The root and a lone name have no parent
// and give an empty string, and spaces stay as part of the names.
INSTANTIATE_TEST_SUITE_P(Paths, ParentDirectory,
                         testing::Values(ParentCase{"/a/b", "/a"}, ParentCase{"/a/b/", "/a"},
                                         ParentCase{"/a//b", "/a"}, ParentCase{"/a", "/"}, ParentCase{"/", ""},
                                         ParentCase{"a/b", "a"}, ParentCase{"a", ""}, ParentCase{"", ""},
                                         ParentCase{" /padded /x", " /padded "}));

class NewFileTest : public testing::Test {
protected:
    test::TempDir temp_;
};

TEST_F(NewFileTest, TakenNameIsAlreadyExistsAndTheFileIsUntouched) {
    fs::path taken = temp_.path() / "taken";
    std::ofstream(taken) << "keep";
    auto created = NewFile::create(taken.string());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(created.error().message(), "File exists (os error 17)");
    // Four bytes is the length of "keep"; an open that truncated the file would leave 0.
    EXPECT_EQ(fs::file_size(taken), 4u);
}

TEST_F(NewFileTest, NeverFollowsAPlantedLink) {
    fs::path planted = temp_.path() / "planted";
    fs::path victim = temp_.path() / "victim";
    // The link dangles, since victim is never made, so a create that followed it would succeed and
    // leave a new file at victim.
    fs::create_symlink(victim, planted);
    auto created = NewFile::create(planted.string());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_FALSE(fs::exists(victim));
}

TEST_F(NewFileTest, RenameReplacesTheTargetWhileOpen) {
    fs::path target = temp_.path() / "target";
    std::ofstream(target) << "old";
    auto created = NewFile::create((temp_.path() / "new").string());
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->write_all("fresh"));
    ASSERT_TRUE(created->flush());
    // The rename happens while created still holds the file, over a target of 3 bytes; the 5 bytes
    // found afterwards are "fresh".
    ASSERT_TRUE(created->rename_to(target.string()));
    EXPECT_FALSE(fs::exists(temp_.path() / "new"));
    EXPECT_EQ(fs::file_size(target), 5u);
}

TEST(CreateDirectories, MakesEveryMissingLevelPrivateAndAcceptsAnExistingOne) {
    test::TempDir temp;
    fs::path deep = temp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_directories(deep.string()));
    // Every level is checked, since a mode applied to the last directory alone would leave a and
    // a/b at whatever the umask allows.
    for (const fs::path& level : {temp.path() / "a", temp.path() / "a" / "b", deep}) {
        EXPECT_EQ(fs::status(level).permissions() & fs::perms::mask, fs::perms::owner_all) << level;
    }
    EXPECT_TRUE(create_directories(deep.string()));
    EXPECT_TRUE(create_directories((deep.string() + "/")));
}

}  // namespace
}  // namespace tq::platform

#endif
