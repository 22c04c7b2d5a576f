/*
 * Checks the Windows path rules and file operations. Tables of path texts go through
 * parent_directory and is_absolute_path, with nothing made on disk for them. The other tests work
 * in a TempDir of their own, call NewFile, create_directories and remove_file, and look at the
 * outcome through std::filesystem or Win32 instead of trusting the returned result alone. Failures
 * are recognised by the " (os error N)" at the end of the message, since the system's own wording
 * depends on its language.
 */
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.hpp"
#include "temp_dir.hpp"
#include "wine.hpp"

namespace tq::platform {
namespace {

NativeString native(const std::filesystem::path& path) { return path.u16string(); }

// The pointer refers to the string's own buffer, so the string has to outlive the call it is
// passed to. UTF-16 units and wchar_t have the same size here.
const wchar_t* wide(const NativeString& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Narrow text lets a failed comparison print readable paths.
std::string utf8(NativeStringView text) { return std::filesystem::path(text).string(); }

struct ParentCase {
    const char16_t* path;
    const char16_t* parent;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << utf8(c.path); }

class ParentDirectoryTest : public testing::TestWithParam<ParentCase> {};

TEST_P(ParentDirectoryTest, DropsTheLastNameAndKeepsTheRoot) {
    EXPECT_EQ(utf8(parent_directory(GetParam().path)), utf8(GetParam().parent));
}

// The last name goes together with the separators around it: "C:/a/b/" gives "C:/a", and the
// doubled separator in "C:\a\\b" leaves "C:\a". A separator that belongs to the root stays, so
// "C:\file" gives "C:\" and not "C:", which would mean the current directory on that drive. For a
// share the root is the server and share together, so "\\server\share\f" stops at
// "\\server\share\".
INSTANTIATE_TEST_SUITE_P(
    Paths, ParentDirectoryTest,
    testing::Values(ParentCase{u"C:\\Users\\me\\.tq\\daemon-endpoint.json", u"C:\\Users\\me\\.tq"},
                    ParentCase{u"C:\\file", u"C:\\"}, ParentCase{u"C:\\", u""}, ParentCase{u"C:file", u"C:"},
                    ParentCase{u"name", u""}, ParentCase{u"", u""}, ParentCase{u"state\\file", u"state"},
                    ParentCase{u"C:/a/b/", u"C:/a"}, ParentCase{u"C:\\a\\\\b", u"C:\\a"},
                    ParentCase{u"/tmp/home\\daemon-endpoint.json", u"/tmp/home"},
                    ParentCase{u"\\\\?\\C:\\a\\b", u"\\\\?\\C:\\a"}, ParentCase{u"\\\\?\\C:\\a", u"\\\\?\\C:\\"},
                    // Extended-length paths are literal: a slash is part of a name.
                    ParentCase{u"\\\\?\\C:\\a/b", u"\\\\?\\C:\\"},
                    ParentCase{u"\\\\server\\share\\dir\\f", u"\\\\server\\share\\dir"},
                    ParentCase{u"\\\\server\\share\\f", u"\\\\server\\share\\"},
                    ParentCase{u"\\\\server\\share", u""},
                    ParentCase{u"\\\\?\\UNC\\server\\share\\f", u"\\\\?\\UNC\\server\\share\\"}));

struct AbsoluteCase {
    const char16_t* path;
    bool absolute;
};

void PrintTo(const AbsoluteCase& c, std::ostream* os) { *os << utf8(c.path); }

class AbsolutePathTest : public testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsolutePathTest, NeedsAPrefixAndARoot) { EXPECT_EQ(is_absolute_path(GetParam().path), GetParam().absolute); }

// Both halves are needed. "C:x" has a drive but no root and depends on that drive's current
// directory; "\x" has a root but no drive and depends on the current drive. A share or device
// prefix counts as absolute without a further path, as "\\server\share" shows.
INSTANTIATE_TEST_SUITE_P(Paths, AbsolutePathTest,
                         testing::Values(AbsoluteCase{u"C:\\x", true}, AbsoluteCase{u"c:/x", true},
                                         AbsoluteCase{u"C:x", false}, AbsoluteCase{u"C:", false},
                                         AbsoluteCase{u"\\x", false}, AbsoluteCase{u"/x", false},
                                         AbsoluteCase{u"x\\y", false}, AbsoluteCase{u".", false},
                                         AbsoluteCase{u"\\\\server\\share", true},
                                         AbsoluteCase{u"//server/share/x", true},
                                         AbsoluteCase{u"\\\\?\\C:\\x", true},
                                         AbsoluteCase{u"\\\\?\\UNC\\server\\share", true},
                                         AbsoluteCase{u"\\\\.\\pipe\\name", true}));

// GoogleTest builds a new fixture object for each test, so each starts in a fresh directory and
// the repeated name ".tmpAbc123" cannot collide between tests.
class NewFileTest : public testing::Test {
protected:
    test::TempDir dir;
    NativeString path(const char* name) const { return native(dir.path() / name); }
};

TEST_F(NewFileTest, PublishesOverAnExistingFileWhileOpen) {
    NativeString target = path("daemon-endpoint.json");
    // The unnamed stream is destroyed at the end of the statement, which writes the text out and
    // closes the file. An open handle here could make the later replacement fail with a sharing
    // error.
    std::ofstream(dir.path() / "daemon-endpoint.json") << "left by a daemon that was killed";

    auto file = NewFile::create(path(".tmpAbc123"));
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_all("{\n  \"pid\": 4242\n}"));
    ASSERT_TRUE(file->flush());
    // The order is write, flush, clear the temporary attribute, then rename, so that the target
    // name first appears with complete content and ordinary attributes.
    ASSERT_TRUE(file->mark_normal());
    // The NewFile object is still alive here and through the checks below, so the new content has
    // to be readable under the target name without waiting for its destructor.
    auto renamed = file->rename_to(target);
    ASSERT_TRUE(renamed) << renamed.error().message();

    auto content = read_file(target);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "{\n  \"pid\": 4242\n}");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".tmpAbc123"));
    // A failed query returns a value with all bits set, so the masked result would be nonzero and
    // this check would fail as well.
    EXPECT_EQ(GetFileAttributesW(wide(target)) & FILE_ATTRIBUTE_TEMPORARY, 0u);
}

TEST_F(NewFileTest, IsCreatedWithTheTemporaryAttribute) {
    TQ_SKIP_UNDER_WINE("Wine keeps no temporary attribute");
    auto file = NewFile::create(path(".tmpAbc123"));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_NE(GetFileAttributesW(wide(file->path())) & FILE_ATTRIBUTE_TEMPORARY, 0u);
}

TEST_F(NewFileTest, RefusesATakenNameAsAlreadyExists) {
    std::ofstream(dir.path() / ".tmpTaken1") << "x";
    auto file = NewFile::create(path(".tmpTaken1"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ErrorKind::AlreadyExists);
    // 80 is ERROR_FILE_EXISTS, the code for creating a file that must be new under a name already
    // in use. Callers can tell this case by its kind and try another name.
    EXPECT_TRUE(file.error().message().ends_with(" (os error 80)")) << file.error().message();
}

TEST_F(NewFileTest, FailsInAMissingDirectoryWithTheSystemError) {
    auto file = NewFile::create(path("missing\\.tmpAbc123"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ErrorKind::Other);
    // 3 is ERROR_PATH_NOT_FOUND: a directory on the way is missing, as opposed to code 2 for the
    // file itself. The kind is Other, so this does not look like a name collision.
    EXPECT_TRUE(file.error().message().ends_with(" (os error 3)")) << file.error().message();
}

// The inner block ends the life of the NewFile before the check. Windows may keep a deleted file's
// name visible while a handle to it is open, so looking earlier could still find it.
TEST_F(NewFileTest, RemoveDeletesTheFileByTheTimeItIsClosed) {
    {
        auto file = NewFile::create(path(".tmpAbc123"));
        ASSERT_TRUE(file);
        file->remove();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".tmpAbc123"));
}

TEST(CreateDirectoriesTest, CreatesEveryMissingLevelAndAcceptsAnExistingOne) {
    test::TempDir dir;
    NativeString deep = native(dir.path() / "a" / "b" / "c");
    ASSERT_TRUE(create_directories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
    EXPECT_TRUE(create_directories(deep));
    // A separator at the end adds no empty level to create, and the existing directory is
    // accepted.
    EXPECT_TRUE(create_directories(native(dir.path() / "a") + u"\\"));
}

TEST(CreateDirectoriesTest, AFileInTheWayIsTheSystemError) {
    test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The file stands once as the last level and once as a parent of it. The two may fail with
    // different system codes, so the check looks for the suffix without a number.
    for (const char* below : {"file", "file\\sub"}) {
        auto made = create_directories(native(dir.path() / below));
        ASSERT_FALSE(made) << below;
        EXPECT_TRUE(made.error().message().find(" (os error ") != std::string::npos) << made.error().message();
    }
}

TEST(RemoveFileTest, ReportsAMissingFile) {
    test::TempDir dir;
    std::ofstream(dir.path() / "f") << "x";
    EXPECT_TRUE(remove_file(native(dir.path() / "f")));
    // The second removal of the same name must fail with 2, ERROR_FILE_NOT_FOUND, and not count
    // the missing file as success.
    auto again = remove_file(native(dir.path() / "f"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().ends_with(" (os error 2)")) << again.error().message();
}

}  // namespace
}  // namespace tq::platform

#endif
