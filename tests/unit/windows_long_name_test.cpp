/*
 * Checks that expand_short_names turns 8.3 names back into long ones, even when the end of the
 * path no longer exists. The fixture makes a directory with a long name and asks the system for
 * its short one, because that name is chosen by the volume and cannot be written into the test.
 * The cases then put that short name in front of existing and missing names.
 */
#ifdef _WIN32

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_system.hpp"
#include "platform/windows/long_name.hpp"
#include "temp_dir.hpp"
#include "wine.hpp"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

// A root holding "Long Directory Name\Long File Name.txt", and the short
// name the system gave the directory.
class ShortNameTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "Long Directory Name");
        std::ofstream(dir.path() / "Long Directory Name" / "Long File Name.txt") << "x";
        root = *final_path(dir.path().u16string());
        std::wstring long_path = (fs::path(root) / "Long Directory Name").wstring();
        // GetShortPathNameW returns the length without the terminating null when the buffer is
        // large enough, so the resize below cuts the string to exactly the path.
        std::wstring short_path(long_path.size() + MAX_PATH, L'\0');
        DWORD length = GetShortPathNameW(long_path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
        ASSERT_NE(length, 0u);
        short_path.resize(length);
        // The system may shorten parent directories as well, so just the last name is taken; the
        // tests join it to the long root.
        short_directory = fs::path(short_path).filename().u16string();
        // A volume that makes no short names gives the long name back, without a tilde. A failed
        // ASSERT in SetUp also keeps the test body from running.
        ASSERT_NE(short_directory.find(u'~'), std::u16string::npos)
            << "this volume gives no 8.3 names, which the test needs";
    }

    test::TempDir dir;
    NativeString root;
    NativeString short_directory;
};

TEST_F(ShortNameTest, TheLongestPartThatStillExistsIsExpanded) {
    TQ_SKIP_UNDER_WINE("Wine's GetLongPathNameW leaves the short names Wine makes as they are");
    struct Case {
        NativeString name;
        NativeString expanded;
    };
    const NativeString LONG_DIRECTORY = u"Long Directory Name";
    // With "gone.txt" missing, the full path cannot be looked up, so the directory is expanded
    // alone and the rest is put back as it was. "GONE~1" stays because nothing on disk tells what
    // it was short for.
    const Case cases[] = {
        {short_directory, LONG_DIRECTORY},
        {short_directory + u"\\Long File Name.txt", LONG_DIRECTORY + u"\\Long File Name.txt"},
        // Deleted since the record, or never there: the directory still expands.
        {short_directory + u"\\gone.txt", LONG_DIRECTORY + u"\\gone.txt"},
        {short_directory + u"\\GONE~1\\x.txt", LONG_DIRECTORY + u"\\GONE~1\\x.txt"},
        // Nothing to expand, or nothing that exists.
        {u"NOSUCH~1\\x.txt", u"NOSUCH~1\\x.txt"},
        {u"plain\\name.txt", u"plain\\name.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_to_utf8_lossy(expand_short_names(root, c.name)), native_to_utf8_lossy(c.expanded))
            << native_to_utf8_lossy(c.name);
    }
}

}  // namespace
}  // namespace tq::platform

#endif
