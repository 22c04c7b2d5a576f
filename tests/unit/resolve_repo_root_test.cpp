// POSIX spellings; the Windows ones are checked in windows_final_path_test.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"
#include "tracking/resolve_repo_root.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;

// The temporary directory is already canonical, so every expected result can
// be spelled from it.
class ResolveRepoRootTest : public testing::Test {
protected:
    // Builds the tree anew for each test. "missing" is never created, so "dangling" has no target,
    // and "..." is an ordinary name that must not be taken for a dot component.
    void SetUp() override {
        fs::create_directories(dir_.path() / "repo" / "src");
        fs::create_directories(dir_.path() / "repo" / ".git" / "...");
        std::ofstream(dir_.path() / "repo" / "file.txt") << "x";
        fs::create_directory_symlink(dir_.path() / "repo", dir_.path() / "link");
        fs::create_symlink(dir_.path() / "repo" / "file.txt", dir_.path() / "repo" / "file-link");
        fs::create_symlink(dir_.path() / "missing", dir_.path() / "dangling");
    }

    // Joins text, not paths, so that doubled slashes, dots and trailing slashes reach the resolver
    // just as a case spells them.
    std::string at(const std::string& rest) const { return dir_.path().string() + rest; }

    test::TempDir dir_;
};

TEST_F(ResolveRepoRootTest, ResolvesToTheFinalPath) {
    const struct {
        const char* name;
        std::string given;
        std::string expected;
    } cases[] = {
        {"ExistingDirectory", at("/repo"), at("/repo")},
        {"ExistingFile", at("/repo/file.txt"), at("/repo/file.txt")},
        {"ThroughSymlink", at("/link/src"), at("/repo/src")},
        {"SymlinkItself", at("/link"), at("/repo")},
        {"SymlinkToAFile", at("/repo/file-link"), at("/repo/file.txt")},
        {"DotNamedComponents", at("/repo/.git/..."), at("/repo/.git/...")},
        {"FileSystemRoot", "/", "/"},
        {"TrailingSlash", at("/repo/"), at("/repo")},
        {"DoubledSlash", at("//repo//src"), at("/repo/src")},
        {"DotAndDotDot", at("/repo/./src/.."), at("/repo")},
    };
    // Results are compared as text: apart from the root itself, none may keep a trailing slash.
    for (const auto& c : cases) EXPECT_EQ(resolve_repo_root(c.given), c.expected) << c.name;
}

// Nothing of an earlier resolution is kept: the same text names what is
// there now.
TEST_F(ResolveRepoRootTest, FollowsADirectoryOnThePathReplacedByALink) {
    // Resolves once before anything changes, so that a remembered answer would show up as a wrong
    // one below.
    ASSERT_EQ(resolve_repo_root(at("/repo/src")), at("/repo/src"));
    fs::rename(dir_.path() / "repo", dir_.path() / "moved");
    fs::create_directory_symlink(dir_.path() / "moved", dir_.path() / "repo");
    EXPECT_EQ(resolve_repo_root(at("/repo/src")), at("/moved/src"));

    // Removes the link and not the directory it points to, which frees the name for a real
    // directory.
    fs::remove(dir_.path() / "repo");
    fs::create_directories(dir_.path() / "repo" / "src");
    EXPECT_EQ(resolve_repo_root(at("/repo/src")), at("/repo/src"));
}

TEST_F(ResolveRepoRootTest, RelativeTextIsTakenFromTheCurrentDirectory) {
    const fs::path relative = fs::relative(dir_.path() / "repo", fs::current_path());
    // Makes sure the case tests what it says: an absolute path here would pass without the current
    // directory playing any part.
    ASSERT_TRUE(relative.is_relative()) << relative;
    EXPECT_EQ(resolve_repo_root(relative.string()), at("/repo"));
}

// Failure is not reported separately; the caller gets its own text back, byte for byte.
// "/repo/./missing//" keeps its dot and slashes, though a path that resolves loses them. A file
// with a trailing slash belongs here because the slash asks for a directory. With the embedded
// NUL, cutting the text there would leave "/repo", which exists and would resolve, so the result
// would come back two bytes short.
TEST_F(ResolveRepoRootTest, UnresolvableTextIsKeptExactly) {
    const struct {
        const char* name;
        std::string given;
    } cases[] = {
        {"Missing", at("/missing")},
        {"MissingWithTrailingSlashAndDots", at("/repo/./missing//")},
        {"BelowAFile", at("/repo/file.txt/x")},
        {"FileWithTrailingSlash", at("/repo/file.txt/")},
        {"DanglingSymlink", at("/dangling")},
        {"BelowADanglingSymlink", at("/dangling/src")},
        {"Empty", ""},
        {"EmbeddedNul", at("/repo") + std::string(1, '\0') + "x"},
        {"InvalidUtf8", at("/missing\xFF")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_repo_root(c.given), c.given) << c.name;
}

}  // namespace
}  // namespace tq

#endif
