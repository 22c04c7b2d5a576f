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
    void SetUp() override {
        // Leaves repo with src and file.txt inside, and link beside it as a symbolic link to repo,
        // so a place in repo can be reached by two spellings.
        fs::create_directories(dir_.path() / "repo" / "src");
        std::ofstream(dir_.path() / "repo" / "file.txt") << "x";
        fs::create_directory_symlink(dir_.path() / "repo", dir_.path() / "link");
    }

    // Joins as plain text, so that doubled slashes and dots in rest reach the function unchanged.
    std::string at(const std::string& rest) const { return dir_.path().string() + rest; }

    test::TempDir dir_;
};

// Links, extra slashes and dots are gone from the result: /link/src becomes /repo/src, and
// /repo/./src/.. becomes /repo.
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
        {"TrailingSlash", at("/repo/"), at("/repo")},
        {"DoubledSlash", at("//repo//src"), at("/repo/src")},
        {"DotAndDotDot", at("/repo/./src/.."), at("/repo")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_repo_root(c.given), c.expected) << c.name;
}

TEST_F(ResolveRepoRootTest, RelativeTextIsTakenFromTheCurrentDirectory) {
    const fs::path relative = fs::relative(dir_.path() / "repo", fs::current_path());
    ASSERT_TRUE(relative.is_relative()) << relative;
    EXPECT_EQ(resolve_repo_root(relative.string()), at("/repo"));
}

TEST_F(ResolveRepoRootTest, UnresolvableTextIsKeptExactly) {
    // Text that cannot be resolved is not even tidied: /repo/./missing// keeps its dot and
    // slashes. In EmbeddedNul the part before the zero byte names the existing repo, so a call
    // that stopped reading there would resolve it by mistake; the byte is added as a std::string
    // of length 1 because a literal converted to a string would be cut at it.
    const struct {
        const char* name;
        std::string given;
    } cases[] = {
        {"Missing", at("/missing")},
        {"MissingWithTrailingSlashAndDots", at("/repo/./missing//")},
        {"BelowAFile", at("/repo/file.txt/x")},
        {"Empty", ""},
        {"EmbeddedNul", at("/repo") + std::string(1, '\0') + "x"},
        {"InvalidUtf8", at("/missing\xFF")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_repo_root(c.given), c.given) << c.name;
}

}  // namespace
}  // namespace tq

#endif
