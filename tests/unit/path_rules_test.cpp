/*
 * Checks the rules by which two spellings of a path count as the same, how a path is expressed
 * below a root, and which of the resulting texts are ignored. Tables of cases feed the Windows and
 * POSIX functions separately, so both rule sets run on every platform, while NativePath is tested
 * as a stored value and as a hash map key. Equality, hash and relative path have to agree on what
 * a component is, since a map lookup needs equal paths to hash alike.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/unicode.hpp"
#include "tracking/path_rules.hpp"

namespace tq {
namespace {

// The replacement character, expected wherever a path holds text that cannot be decoded. It is a
// std::string so that + can join it with the literals in the tables.
const std::string R = "\uFFFD";

// Equality, with the hash checked wherever equality holds.

struct WindowsEqualityCase {
    // Doubles as the suffix of the generated test name, so it must be unique within its table and
    // keep to the characters googletest allows there.
    const char* name;
    // UTF-16 units as given, not necessarily valid: some cases hold half of a surrogate pair.
    std::u16string a;
    std::u16string b;
    bool equal;
};

void PrintTo(const WindowsEqualityCase& c, std::ostream* os) { *os << c.name; }

class WindowsEqualityTest : public testing::TestWithParam<WindowsEqualityCase> {};

// Runs the comparison both ways round to catch an asymmetric rule. Hashes are compared for equal
// pairs alone, because unequal paths may collide without breaking a hash map.
TEST_P(WindowsEqualityTest, ComparesAsParsed) {
    const WindowsEqualityCase& c = GetParam();
    EXPECT_EQ(windows_paths_equal(c.a, c.b), c.equal);
    EXPECT_EQ(windows_paths_equal(c.b, c.a), c.equal);
    if (c.equal) {
        EXPECT_EQ(windows_path_hash(c.a), windows_path_hash(c.b));
    }
}

// In plain paths both slashes separate, repeated and trailing separators vanish, and a dot
// component is dropped unless it leads a path without a root: C:/work/./src equals C:/work/src,
// but ./work differs from work. Two dots are kept, since the place they lead to can depend on
// links. After the extended prefix only the backslash separates and a dot is a name, so work/src
// is a single component there. Case counts in directory, server and device names, but not in a
// drive letter.
INSTANTIATE_TEST_SUITE_P(
    Pairs, WindowsEqualityTest,
    testing::Values(
        WindowsEqualityCase{"Identical", u"C:\\work\\src", u"C:\\work\\src", true},
        WindowsEqualityCase{"DriveLetterCase", u"C:\\work", u"c:\\work", true},
        WindowsEqualityCase{"OtherDrive", u"C:\\work", u"D:\\work", false},
        WindowsEqualityCase{"DirectoryCase", u"C:\\Work", u"C:\\work", false},
        WindowsEqualityCase{"TrailingSeparator", u"C:\\work\\", u"C:\\work", true},
        WindowsEqualityCase{"DoubledSeparator", u"C:\\\\work\\\\src", u"C:\\work\\src", true},
        WindowsEqualityCase{"SlashForBackslash", u"C:/work/src", u"C:\\work\\src", true},
        WindowsEqualityCase{"DotComponent", u"C:\\work\\.\\src\\.", u"C:\\work\\src", true},
        WindowsEqualityCase{"TwoDotsKept", u"C:\\work\\..\\src", u"C:\\src", false},
        WindowsEqualityCase{"DriveRelativeVsRooted", u"C:work", u"C:\\work", false},
        WindowsEqualityCase{"LeadingDotKept", u".\\work", u"work", false},
        WindowsEqualityCase{"LeadingDotKeptAfterDrive", u"C:.\\work", u"C:work", false},
        WindowsEqualityCase{"LeadingDotDroppedWhenRooted", u"\\.\\work", u"\\work", true},
        WindowsEqualityCase{"RootedVsRelative", u"\\work", u"work", false},
        WindowsEqualityCase{"ExtendedVsPlainDrive", u"\\\\?\\C:\\work", u"C:\\work", false},
        WindowsEqualityCase{"ExtendedDriveLetterCase", u"\\\\?\\C:\\work", u"\\\\?\\c:\\work", true},
        WindowsEqualityCase{"ExtendedTrailingSeparator", u"\\\\?\\C:\\work\\", u"\\\\?\\C:\\work", true},
        WindowsEqualityCase{"ExtendedDoubledSeparator", u"\\\\?\\C:\\work\\\\src", u"\\\\?\\C:\\work\\src", true},
        WindowsEqualityCase{"ExtendedSlashIsAName", u"\\\\?\\C:\\work/src", u"\\\\?\\C:\\work\\src", false},
        WindowsEqualityCase{"ExtendedDotCounts", u"\\\\?\\C:\\work\\.\\src", u"\\\\?\\C:\\work\\src", false},
        WindowsEqualityCase{"ExtendedDriveNeedsExactForm", u"\\\\?\\C:x\\y", u"\\\\?\\C:\\x\\y", false},
        WindowsEqualityCase{"ExtendedName", u"\\\\?\\Volume{1}\\x", u"\\\\?\\Volume{1}\\x\\", true},
        WindowsEqualityCase{"ExtendedNameCase", u"\\\\?\\Volume{a}\\x", u"\\\\?\\Volume{A}\\x", false},
        WindowsEqualityCase{"UncSeparators", u"\\\\server\\share\\x", u"\\\\server/share/x/", true},
        WindowsEqualityCase{"UncServerCase", u"\\\\Server\\share\\x", u"\\\\server\\share\\x", false},
        WindowsEqualityCase{"UncRootFlagCounts", u"\\\\server\\share", u"\\\\server\\share\\", false},
        WindowsEqualityCase{"UncShareDiffers", u"\\\\server\\share\\x", u"\\\\server\\other\\x", false},
        WindowsEqualityCase{"UncVsExtendedUnc", u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x", false},
        WindowsEqualityCase{"ExtendedUnc", u"\\\\?\\UNC\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\\\x\\", true},
        WindowsEqualityCase{"ExtendedUncShareDiffers", u"\\\\?\\UNC\\srv\\a\\x", u"\\\\?\\UNC\\srv\\b\\x", false},
        // The server/share boundary is part of the prefix, not a component.
        WindowsEqualityCase{"UncBoundary", u"\\\\?\\UNC\\ab\\c\\x", u"\\\\?\\UNC\\a\\bc\\x", false},
        // Without a share there is no UNC prefix: a rooted path remains.
        WindowsEqualityCase{"UncWithoutShare", u"\\\\server\\", u"\\server", true},
        WindowsEqualityCase{"DeviceSeparators", u"\\\\.\\pipe\\x", u"\\\\.\\pipe/x", true},
        WindowsEqualityCase{"DeviceNameCase", u"\\\\.\\COM1", u"\\\\.\\com1", false},
        WindowsEqualityCase{"DeviceVsDrive", u"\\\\.\\C:\\x", u"C:\\x", false},
        WindowsEqualityCase{"DeviceVsExtended", u"\\\\.\\C:\\x", u"\\\\?\\C:\\x", false},
        WindowsEqualityCase{"SameInvalidUnits", u"C:\\a\xD800", u"C:/a\xD800/", true},
        // Both would show as U+FFFD, yet they are different names.
        WindowsEqualityCase{"DifferentInvalidUnits", u"C:\\a\xD800", u"C:\\a\xD801", false},
        WindowsEqualityCase{"ComponentBoundary", u"C:\\ab\\c", u"C:\\a\\bc", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PosixEqualityCase {
    const char* name;
    // Bytes as given, with no promise of valid UTF-8: some cases hold a lone FF or FE.
    std::string a;
    std::string b;
    bool equal;
};

void PrintTo(const PosixEqualityCase& c, std::ostream* os) { *os << c.name; }

class PosixEqualityTest : public testing::TestWithParam<PosixEqualityCase> {};

TEST_P(PosixEqualityTest, ComparesAsParsed) {
    const PosixEqualityCase& c = GetParam();
    EXPECT_EQ(posix_paths_equal(c.a, c.b), c.equal);
    EXPECT_EQ(posix_paths_equal(c.b, c.a), c.equal);
    if (c.equal) {
        EXPECT_EQ(posix_path_hash(c.a), posix_path_hash(c.b));
    }
}

// Only the slash separates here, so a backslash is part of a name, and C: has no special meaning,
// which makes its case count. A leading double slash gets no treatment of its own: //home//u///src
// equals /home/u/src. In ./src the first dot stays, while in src/./x/ the later one goes and src/x
// remains.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PosixEqualityTest,
    testing::Values(PosixEqualityCase{"Identical", "/home/u/src", "/home/u/src", true},
                    PosixEqualityCase{"NameCase", "/home/U/src", "/home/u/src", false},
                    PosixEqualityCase{"TrailingSeparator", "/home/u/src/", "/home/u/src", true},
                    PosixEqualityCase{"DoubledSeparator", "//home//u///src", "/home/u/src", true},
                    PosixEqualityCase{"DotComponent", "/home/./u/src/.", "/home/u/src", true},
                    PosixEqualityCase{"TwoDotsKept", "/home/u/../src", "/home/src", false},
                    PosixEqualityCase{"LeadingDotKept", "./src", "src", false},
                    PosixEqualityCase{"LaterDotDropped", "src/./x/", "src/x", true},
                    PosixEqualityCase{"RootedVsRelative", "/src", "src", false},
                    PosixEqualityCase{"BackslashIsAName", "a\\b", "a/b", false},
                    PosixEqualityCase{"NoDrives", "C:/x", "c:/x", false},
                    PosixEqualityCase{"RootOnly", "/", "///", true},
                    PosixEqualityCase{"SameInvalidBytes", "/a\xFF", "/a\xFF/", true},
                    PosixEqualityCase{"DifferentInvalidBytes", "/a\xFF", "/a\xFE", false},
                    PosixEqualityCase{"ComponentBoundary", "/ab/c", "/a/bc", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Leading part and the dirty-path text of the rest.

struct WindowsRelativeCase {
    const char* name;
    std::u16string path;
    std::u16string root;
    // Has three outcomes: no value when root is not a leading part of path, an empty string when
    // the two are equal under the path rules, otherwise the remaining components in UTF-8, joined
    // by forward slashes.
    std::optional<std::string> expected;
};

void PrintTo(const WindowsRelativeCase& c, std::ostream* os) { *os << c.name; }

class WindowsRelativeTest : public testing::TestWithParam<WindowsRelativeCase> {};

TEST_P(WindowsRelativeTest, GivesTheRestBelowTheRoot) {
    const WindowsRelativeCase& c = GetParam();
    EXPECT_EQ(windows_relative_dirty_path(c.path, c.root), c.expected);
}

// A leading part is counted in whole components, so C:/workshop/f is not below C:/work although
// the text begins alike. C: without a separator is relative to the drive's current directory and
// so leads no rooted path. Half a surrogate pair becomes one replacement character: with a
// separator between D83D and DE00 there are two of them, whereas side by side the units decode to
// one character of four UTF-8 bytes. Matching goes by raw units, so D800 and D801 in a root stay
// distinct.
INSTANTIATE_TEST_SUITE_P(
    Pairs, WindowsRelativeTest,
    testing::Values(
        WindowsRelativeCase{"Equal", u"C:\\work", u"C:\\work", ""},
        WindowsRelativeCase{"EqualOtherSpelling", u"c:/work/", u"C:\\work", ""},
        WindowsRelativeCase{"OneLevel", u"C:\\work\\f", u"C:\\work", "f"},
        WindowsRelativeCase{"TwoLevels", u"C:\\work\\src\\main.c", u"C:\\work", "src/main.c"},
        WindowsRelativeCase{"TwoLevelsSlashes", u"C:\\work/src//main.c\\", u"C:\\work\\", "src/main.c"},
        WindowsRelativeCase{"TextPrefixIsNoLeadingPart", u"C:\\workshop\\f", u"C:\\work", std::nullopt},
        WindowsRelativeCase{"RootLongerThanPath", u"C:\\work", u"C:\\work\\src", std::nullopt},
        WindowsRelativeCase{"DirectoryCase", u"C:\\Work\\f", u"C:\\work", std::nullopt},
        WindowsRelativeCase{"DriveLetterCase", u"c:\\work\\f", u"C:\\work", "f"},
        WindowsRelativeCase{"PlainRootExtendedPath", u"\\\\?\\C:\\work\\f", u"C:\\work", std::nullopt},
        WindowsRelativeCase{"Extended", u"\\\\?\\C:\\work\\src\\f", u"\\\\?\\C:\\work", "src/f"},
        WindowsRelativeCase{"ExtendedSlashInName", u"\\\\?\\C:\\work\\a/b", u"\\\\?\\C:\\work", "a/b"},
        WindowsRelativeCase{"ExtendedUnc", u"\\\\?\\UNC\\srv\\sh\\x\\y", u"\\\\?\\UNC\\srv\\sh\\", "x/y"},
        WindowsRelativeCase{"ExtendedUncOtherShare", u"\\\\?\\UNC\\srv\\sh2\\x", u"\\\\?\\UNC\\srv\\sh", std::nullopt},
        WindowsRelativeCase{"DriveRoot", u"C:\\x\\y", u"C:\\", "x/y"},
        WindowsRelativeCase{"DriveRelativeRoot", u"C:\\x\\y", u"C:", std::nullopt},
        WindowsRelativeCase{"DotsDroppedOrKept", u"C:\\work\\.\\a\\..\\b", u"C:\\work", "a/../b"},
        WindowsRelativeCase{"LoneHigh", u"C:\\work\\a\xD800" "b", u"C:\\work", "a" + R + "b"},
        WindowsRelativeCase{"LoneLowThenName", u"C:\\work\\\xDC00\\x", u"C:\\work", R + "/x"},
        WindowsRelativeCase{"HighBeforeSeparator", u"C:\\work\\a\xD83D\\\xDE00", u"C:\\work", "a" + R + "/" + R},
        WindowsRelativeCase{"Pair", u"C:\\work\\\xD83D\xDE00", u"C:\\work", "\xF0\x9F\x98\x80"},
        WindowsRelativeCase{"InvalidRootUnits", u"C:\\w\xD800\\f", u"C:\\w\xD800", "f"},
        WindowsRelativeCase{"OtherInvalidRootUnits", u"C:\\w\xD800\\f", u"C:\\w\xD801", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PosixRelativeCase {
    const char* name;
    std::string path;
    std::string root;
    std::optional<std::string> expected;
};

void PrintTo(const PosixRelativeCase& c, std::ostream* os) { *os << c.name; }

class PosixRelativeTest : public testing::TestWithParam<PosixRelativeCase> {};

TEST_P(PosixRelativeTest, GivesTheRestBelowTheRoot) {
    const PosixRelativeCase& c = GetParam();
    EXPECT_EQ(posix_relative_dirty_path(c.path, c.root), c.expected);
}

// The root is matched by raw bytes, so one ending in FF still fits and leaves f; replacement shows
// only in the result. The cut-off sequence E2 82 yields one replacement character and does not
// swallow the slash behind it, while the overlong C0 AF yields two, one per byte, and no slash.
// The root / adds no component of its own, so /x/y gives x/y.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PosixRelativeTest,
    testing::Values(PosixRelativeCase{"Equal", "/home/u/repo", "/home/u/repo", ""},
                    PosixRelativeCase{"EqualOtherSpelling", "/home//u/repo/", "/home/u/./repo", ""},
                    PosixRelativeCase{"OneLevel", "/home/u/repo/f", "/home/u/repo", "f"},
                    PosixRelativeCase{"TwoLevels", "/home/u/repo/src/main.c", "/home/u/repo", "src/main.c"},
                    PosixRelativeCase{"TwoLevelsDoubled", "/home/u/repo//src//main.c/", "/home/u/repo/", "src/main.c"},
                    PosixRelativeCase{"TextPrefixIsNoLeadingPart", "/home/u/repository/f", "/home/u/repo",
                                      std::nullopt},
                    PosixRelativeCase{"RootLongerThanPath", "/home/u", "/home/u/repo", std::nullopt},
                    PosixRelativeCase{"NameCase", "/home/u/Repo/f", "/home/u/repo", std::nullopt},
                    PosixRelativeCase{"FileSystemRoot", "/x/y", "/", "x/y"},
                    PosixRelativeCase{"RelativePathAbsoluteRoot", "repo/f", "/repo", std::nullopt},
                    PosixRelativeCase{"BackslashInName", "/r/a\\b", "/r", "a\\b"},
                    PosixRelativeCase{"InvalidByte", "/r/a\xFF" "b", "/r", "a" + R + "b"},
                    PosixRelativeCase{"TruncatedBeforeSeparator", "/r/\xE2\x82/x", "/r", R + "/x"},
                    PosixRelativeCase{"Overlong", "/r/\xC0\xAF", "/r", R + R},
                    PosixRelativeCase{"ValidMultibyte", "/r/\xE2\x82\xAC", "/r", "\xE2\x82\xAC"},
                    PosixRelativeCase{"InvalidRootBytes", "/r\xFF/f", "/r\xFF", "f"}),
    [](const auto& info) { return std::string(info.param.name); });

// Dirty-path texts that are never recorded.

struct IgnoreCase {
    // Text in the form the relative functions return: below the root, with forward slashes.
    const char* rel;
    bool ignored;
};

void PrintTo(const IgnoreCase& c, std::ostream* os) { *os << testing::PrintToString(c.rel); }

class IgnoredDirtyPathTest : public testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoredDirtyPathTest, OnlyTopLevelGitAndTq) {
    EXPECT_EQ(is_ignored_dirty_path(GetParam().rel), GetParam().ignored) << GetParam().rel;
}

INSTANTIATE_TEST_SUITE_P(Texts, IgnoredDirtyPathTest,
                         testing::Values(IgnoreCase{".git", true}, IgnoreCase{".git/x", true},
                                         IgnoreCase{".git/objects/ab/cd", true}, IgnoreCase{".tq", true},
                                         IgnoreCase{".tq/x", true}, IgnoreCase{"", false},
                                         IgnoreCase{".gitignore", false}, IgnoreCase{".github/x", false},
                                         IgnoreCase{".GIT", false}, IgnoreCase{".Tq/x", false},
                                         IgnoreCase{".tqx", false}, IgnoreCase{"sub/.git/HEAD", false},
                                         IgnoreCase{"sub/.tq", false}, IgnoreCase{".gi", false}));

// NativePath keeps offsets into its own text: copies and moves (including of
// texts short enough to live inside the string object) stay valid.

TEST(NativePathTest, CopiesAndMovesKeepWorking) {
    const NativePath root(native_from_utf8("/r"));
    // No capacity is reserved, so growth keeps relocating the earlier elements to new storage; a
    // pointer into a short text would not survive that.
    std::vector<NativePath> paths;
    for (int i = 0; i < 64; ++i) {
        NativePath path(native_from_utf8("/r//f" + std::to_string(i) + "/"));
        // The copy has to be taken first, because the next line moves from path.
        NativePath copy = path;
        paths.push_back(std::move(path));
        paths.push_back(copy);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Each round added two elements, the moved one and the copy, so indices 10 and 11 both
        // belong to f5.
        const std::string expected = "f" + std::to_string(i / 2);
        EXPECT_EQ(paths[i].relative_to(root), expected);
        EXPECT_EQ(paths[i], NativePath(native_from_utf8("/r/" + expected)));
    }
}

TEST(NativePathTest, KeysFindEquivalentSpellings) {
    // A lookup uses NativePathHash to find the bucket and then NativePath equality, so both must
    // ignore the same differences in spelling.
    std::unordered_map<NativePath, int, NativePathHash> map;
    map.emplace(NativePath(native_from_utf8("/home/u/repo")), 1);
    map.emplace(NativePath(native_from_utf8("/home/u/repo2")), 2);

    const auto found = map.find(NativePath(native_from_utf8("/home//u/./repo/")));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second, 1);
    // The key keeps the text it was stored with; the spelling used for the search does not replace
    // it.
    EXPECT_EQ(found->first.text(), native_from_utf8("/home/u/repo"));
    EXPECT_EQ(map.count(NativePath(native_from_utf8("/home/u/Repo"))), 0u);
}

// An equal path gives an empty text, not a missing value, and repository is not below repo because
// whole components are compared.
TEST(NativePathTest, RelativeToUsesTheNativeRules) {
    const NativePath root(native_from_utf8("/home/u/repo"));
    EXPECT_EQ(NativePath(native_from_utf8("/home/u/repo/src/main.c")).relative_to(root), "src/main.c");
    EXPECT_EQ(NativePath(native_from_utf8("/home/u/repo")).relative_to(root), "");
    EXPECT_EQ(NativePath(native_from_utf8("/home/u/repository/f")).relative_to(root), std::nullopt);
}

}  // namespace
}  // namespace tq
