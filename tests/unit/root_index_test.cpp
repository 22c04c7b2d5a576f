/*
 * Runs for_each_root_containing over a table of root sets and paths. Each case fills a
 * RootMap<int>, looks up one path, and compares what the callback received with the expected list
 * and with the answer of calling relative_to on each root in turn. The int stored beside each root
 * counts its visits, which ties the record handed to the callback to the right root. Windows and
 * POSIX paths follow different rules, so _WIN32 selects one of two tables at compile time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tracking/root_index.hpp"

namespace tq {
namespace {

using Found = std::pair<std::string, std::string>;  // root as registered, path below it

struct IndexCase {
    const char* name;
    std::vector<const char*> roots;  // UTF-8; a root equal to an earlier one is not added
    const char* path;
    // In the order the callback must receive them, outermost root first. The path below a root is
    // written with forward slashes on Windows too, and is empty when the path is the root itself.
    std::vector<Found> expected;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class RootIndexTest : public testing::TestWithParam<IndexCase> {};

// The index must find exactly what testing the path against every root finds.
TEST_P(RootIndexTest, FindsEveryRootHoldingThePathAsTestingEachRootDoes) {
    RootMap<int> roots;
    // emplace keeps the entry already there when an equal root comes later, so the first spelling
    // is the one reported: {"/r/a/", "/r/a"} leaves one entry, found as "/r/a/".
    for (const char* root : GetParam().roots) roots.emplace(NativePath(native_from_utf8(root)), 0);
    const NativePath path(native_from_utf8(GetParam().path));

    std::vector<Found> found;
    // Filled on purpose: the lookup has to give the same answer whatever the vector holds on
    // entry.
    std::vector<std::size_t> scratch{7, 7, 7};  // left over from an earlier path
    for_each_root_containing(roots, path, scratch, [&](const NativePath& root, int& record, std::string rel) {
        ++record;
        found.emplace_back(native_to_utf8_lossy(root.text()), std::move(rel));
    });
    std::vector<Found> by_every_root;
    for (const auto& [root, record] : roots) {
        // An empty relative path still counts as a match, since the test is on the optional and
        // not on the string in it. For the root "/r/a" and the path "/r/a" the pair ("/r/a", "")
        // is added.
        if (auto rel = path.relative_to(root)) by_every_root.emplace_back(native_to_utf8_lossy(root.text()), *rel);
    }

    // Only this comparison fixes the order; the next one ignores it, because walking the map need
    // not give the outermost root first.
    EXPECT_THAT(found, testing::ElementsAreArray(GetParam().expected));
    EXPECT_THAT(found, testing::UnorderedElementsAreArray(by_every_root));
    for (const auto& [root, record] : roots) {
        // One visit for a root that holds the path, none for the others. This fails if the
        // callback gets one root's name with another root's record.
        EXPECT_EQ(record, path.relative_to(root) ? 1 : 0) << native_to_utf8_lossy(root.text());
    }
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    WindowsPaths, RootIndexTest,
    testing::Values(
        IndexCase{"NestedOutermostFirst",
                  {"C:\\r\\a\\sub", "C:\\r\\a", "C:\\r\\b"},
                  "C:\\r\\a\\sub\\f",
                  {{"C:\\r\\a", "sub/f"}, {"C:\\r\\a\\sub", "f"}}},
        IndexCase{"DriveLetterCaseIsOneRoot", {"c:\\r\\a", "C:\\r\\a"}, "C:\\r\\a\\f", {{"c:\\r\\a", "f"}}},
        IndexCase{"DirectoryCaseCounts", {"C:\\r\\App"}, "C:\\r\\app\\f", {}},
        IndexCase{"TrailingSeparatorIsOneRoot", {"C:\\r\\a\\", "C:\\r\\a"}, "C:\\r\\a\\f", {{"C:\\r\\a\\", "f"}}},
        IndexCase{"SlashesInThePath", {"C:\\r\\a"}, "C:/r/a/d/f", {{"C:\\r\\a", "d/f"}}},
        IndexCase{"OtherDrive", {"C:\\r\\a"}, "D:\\r\\a\\f", {}},
        IndexCase{"DriveRelativeRoot", {"C:r\\a"}, "C:\\r\\a\\f", {}},
        IndexCase{"ExtendedRootIsNotThePlainPath", {"\\\\?\\C:\\r\\a"}, "C:\\r\\a\\f", {}},
        IndexCase{"ExtendedPath", {"\\\\?\\c:\\r\\a"}, "\\\\?\\C:\\r\\a\\f", {{"\\\\?\\c:\\r\\a", "f"}}},
        IndexCase{"UncShare",
                  {"\\\\srv\\share\\a", "\\\\srv\\other\\a"},
                  "\\\\srv\\share\\a\\f",
                  {{"\\\\srv\\share\\a", "f"}}},
        IndexCase{"DriveRootHoldsEverythingOnIt", {"C:\\", "C:\\r"}, "C:\\r\\f", {{"C:\\", "r/f"}, {"C:\\r", "f"}}},
        IndexCase{"RootItself", {"C:\\r\\a"}, "C:\\r\\a\\", {{"C:\\r\\a", ""}}}),
    [](const testing::TestParamInfo<IndexCase>& info) { return info.param.name; });
#else
// Matching goes by whole components, so "/r/app" does not hold "/r/app2/f". Doubled separators and
// "." in the path are skipped: "//r//a/./d/f" lies at "d/f" below "/r/a".
INSTANTIATE_TEST_SUITE_P(
    PosixPaths, RootIndexTest,
    testing::Values(
        IndexCase{"NestedOutermostFirst",
                  {"/r/a/sub/deep", "/r/a", "/r/a/sub", "/r/b"},
                  "/r/a/sub/deep/f",
                  {{"/r/a", "sub/deep/f"}, {"/r/a/sub", "deep/f"}, {"/r/a/sub/deep", "f"}}},
        // What is ignored below the outer root is decided by the caller.
        IndexCase{"RootInsideAnotherRootsGitDirectory",
                  {"/r/a", "/r/a/.git/modules/m"},
                  "/r/a/.git/modules/m/HEAD",
                  {{"/r/a", ".git/modules/m/HEAD"}, {"/r/a/.git/modules/m", "HEAD"}}},
        IndexCase{"TrailingSeparatorIsOneRoot", {"/r/a/", "/r/a"}, "/r/a/f", {{"/r/a/", "f"}}},
        IndexCase{"DoubledSeparatorsAndDotsInThePath", {"/r/a"}, "//r//a/./d/f", {{"/r/a", "d/f"}}},
        IndexCase{"CaseCounts", {"/r/App"}, "/r/app/f", {}},
        IndexCase{"SiblingSharingTheNamesBeginning", {"/r/app"}, "/r/app2/f", {}},
        IndexCase{"RelativeRootIsNotTheAbsolutePath", {"r/a"}, "/r/a/f", {}},
        IndexCase{"FileSystemRootHoldsEverything", {"/", "/r"}, "/r/f", {{"/", "r/f"}, {"/r", "f"}}},
        IndexCase{"RootItself", {"/r/a", "/r/a/b"}, "/r/a", {{"/r/a", ""}}},
        IndexCase{"NoRoots", {}, "/r/a/f", {}},
        IndexCase{"ShallowerThanEveryRoot", {"/r/a/b/c"}, "/r/a", {}}),
    [](const testing::TestParamInfo<IndexCase>& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace tq
