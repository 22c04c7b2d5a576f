/*
 * Checks that final_path brings the many spellings of one existing place to a single text, and
 * that the tracking code can build on it. The fixture makes Repo\src\main.c in a temporary
 * directory and keeps its ordinary path in plain, from which the tests derive other spellings.
 * Later tests pass the resolved texts to windows_relative_dirty_path and compare them with what
 * resolve_repo_root gives, including its fallback to the text it was given.
 */
#ifdef _WIN32

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>

#include "platform/file_system.hpp"
#include "temp_dir.hpp"
#include "tracking/path_rules.hpp"
#include "tracking/resolve_repo_root.hpp"

namespace tq::platform {
namespace {

std::string utf8(NativeStringView text) { return native_to_utf8_lossy(text); }

// The same directory spelled the ways a client may spell it.
class FinalPathTest : public testing::Test {
protected:
    // Members are initialised before this body runs, so dir is ready for use. The capital R in
    // Repo matters: the test that spells it REPO expects the case stored on disk to come back.
    FinalPathTest() {
        std::filesystem::create_directories(dir.path() / "Repo" / "src");
        std::ofstream(dir.path() / "Repo" / "src" / "main.c") << "int main;";
        plain = (dir.path() / "Repo").u16string();
    }

    test::TempDir dir;
    NativeString plain;
};

// The path is taken by value, so the caller's text stays as it was. It must begin with a drive
// letter, since the first character alone is changed.
NativeString with_lower_drive(NativeString path) {
    path[0] = static_cast<char16_t>(std::towlower(path[0]));
    return path;
}

NativeString with_slashes(NativeString path) {
    for (auto& c : path) {
        if (c == u'\\') c = u'/';
    }
    return path;
}

TEST_F(FinalPathTest, EverySpellingGivesTheOneExtendedLengthForm) {
    auto expected = final_path(plain);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(expected->starts_with(u"\\\\?\\")) << utf8(*expected);
    // Seven characters are the least the next checks need: four for the prefix at 0 to 3, the
    // drive letter at 4, and the colon and backslash at 5 and 6.
    ASSERT_GE(expected->size(), 7u);
    EXPECT_TRUE(expected->substr(4, 1) >= u"A" && expected->substr(4, 1) <= u"Z") << utf8(*expected);
    EXPECT_EQ(expected->substr(5, 2), u":\\");
    EXPECT_TRUE(expected->ends_with(u"\\Repo")) << utf8(*expected);

    NativeString parent = dir.path().u16string();
    // The last entry is the expected result itself, so resolving twice must change nothing more.
    const NativeString spellings[] = {
        with_lower_drive(plain),
        with_slashes(plain),
        plain + u"\\",
        parent + u"\\.\\Repo",
        parent + u"\\\\Repo",
        plain + u"\\src\\..",
        parent + u"\\REPO",
        u"\\\\?\\" + plain,
        *expected,
    };
    for (const NativeString& spelling : spellings) {
        auto resolved = final_path(spelling);
        ASSERT_TRUE(resolved.has_value()) << utf8(spelling);
        EXPECT_EQ(utf8(*resolved), utf8(*expected)) << utf8(spelling);
        EXPECT_TRUE(windows_paths_equal(*resolved, *expected));
    }
    // Why roots are resolved before use: the extended-length form never
    // equals the plain spelling of the same place.
    EXPECT_FALSE(windows_paths_equal(*expected, plain));
}

TEST_F(FinalPathTest, ARelativeTextIsTakenFromTheCurrentDirectory) {
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto relative = final_path(u"Repo\\src");
    // The current directory belongs to the process, so it is restored before an assertion can
    // leave the test.
    std::filesystem::current_path(before);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(utf8(*relative), utf8(*final_path(plain + u"\\src")));
}

TEST_F(FinalPathTest, AFileResolvesAndItsPathLiesBelowTheRoot) {
    auto root = final_path(plain);
    auto file = final_path(plain + u"/src/main.c");
    ASSERT_TRUE(root && file);
    // Both sides carry the same extended-length root, which is cut off; the rest, "\src\main.c",
    // comes back as "src/main.c" with forward slashes.
    EXPECT_EQ(windows_relative_dirty_path(*file, *root), "src/main.c");
}

TEST_F(FinalPathTest, WhatCannotBeOpenedIsNothing) {
    EXPECT_FALSE(final_path(plain + u"\\missing").has_value());
    EXPECT_FALSE(final_path(u"").has_value());
    // Cut at the embedded null, this text would read as plain, which exists. The whole length has
    // to count, so it must be refused.
    EXPECT_FALSE(final_path(plain + u'\0' + u"\\src").has_value());
}

TEST_F(FinalPathTest, ARootIsResolvedOrKeptAsGiven) {
    EXPECT_EQ(utf8(resolve_repo_root(utf8(plain))), utf8(*final_path(plain)));
    std::string missing = utf8(plain) + "\\missing\\ ";
    // The separator and the space at the end must survive, as a root that cannot be resolved is
    // handed back unchanged.
    EXPECT_EQ(utf8(resolve_repo_root(missing)), missing);
}

}  // namespace
}  // namespace tq::platform

#endif
