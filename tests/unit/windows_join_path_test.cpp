/*
 * Checks how join_native_path combines a base with a name, with the name's own form deciding how
 * much of the base survives. A relative name is appended, a rooted one keeps the base's volume,
 * and one with its own volume replaces the base. Both sides are turned into UTF-8 so that a
 * mismatch prints as text.
 */
#ifdef _WIN32

#include <gtest/gtest.h>

#include "platform/native_string.hpp"

namespace tq {
namespace {

struct JoinCase {
    const char16_t* base;
    const char16_t* name;
    const char16_t* joined;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << native_to_utf8_lossy(c.base) << " + " << native_to_utf8_lossy(c.name);
}

class JoinNativePathTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinNativePathTest, ReadsTheNameAsTheSystemDoes) {
    EXPECT_EQ(native_to_utf8_lossy(join_native_path(GetParam().base, GetParam().name)),
              native_to_utf8_lossy(GetParam().joined));
}

// "C:\" already ends in a separator, so joining "state" adds none. For "Z:\work\build" and
// "/tmp/home" just "Z:" is kept, and the name's slashes are not converted. The volume of
// "\\server\share\dir" is "\\server\share", which is why "\tmp" lands beside dir, inside the
// share.
INSTANTIATE_TEST_SUITE_P(
    Names, JoinNativePathTest,
    testing::Values(JoinCase{u"C:\\work", u"state", u"C:\\work\\state"}, JoinCase{u"C:\\", u"state", u"C:\\state"},
                    JoinCase{u"C:\\work", u"a\\b", u"C:\\work\\a\\b"},
                    JoinCase{u"\\\\?\\C:\\src\\app", u"src\\main.c", u"\\\\?\\C:\\src\\app\\src\\main.c"},
                    // A rooted name is on the base's volume, a name with a volume stands alone.
                    JoinCase{u"Z:\\work\\build", u"/tmp/home", u"Z:/tmp/home"},
                    JoinCase{u"Z:\\work", u"\\tmp", u"Z:\\tmp"},
                    JoinCase{u"\\\\?\\Z:\\work", u"\\tmp", u"\\\\?\\Z:\\tmp"},
                    JoinCase{u"\\\\server\\share\\dir", u"\\tmp", u"\\\\server\\share\\tmp"},
                    JoinCase{u"C:\\work", u"D:\\state", u"D:\\state"},
                    JoinCase{u"C:\\work", u"\\\\server\\share\\x", u"\\\\server\\share\\x"}));

}  // namespace
}  // namespace tq

#endif
