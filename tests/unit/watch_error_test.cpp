/*
 * Pins down the exact strings produced for watch errors and for the paths inside them. One table
 * gives each WatchError its readable text and its debug form; another covers the quoting and
 * escaping done by debug_path, with extra cases for native strings that aren't valid Unicode. A
 * last test checks how debug_path_list joins several paths.
 */
#include <gtest/gtest.h>

#include "platform/watcher.hpp"

namespace tq {
namespace {

// Takes a string_view so that a caller can give a length and pass text with a NUL inside.
NativeString native(std::string_view utf8) { return native_from_utf8(utf8); }

struct WatchErrorCase {
    const char* name;
    // Initialised in the order kind, detail, paths. The detail is empty for kinds whose text is
    // fixed.
    WatchError error;
    const char* text;
    const char* debug;
};

void PrintTo(const WatchErrorCase& c, std::ostream* os) { *os << c.name; }

class WatchErrorRenderingTest : public testing::TestWithParam<WatchErrorCase> {};

TEST_P(WatchErrorRenderingTest, RendersTextAndDebugForm) {
    EXPECT_EQ(watch_error_text(GetParam().error), GetParam().text);
    EXPECT_EQ(watch_error_debug(GetParam().error), GetParam().debug);
}

// The text form adds " about " and the list only when there are paths, while the debug form prints
// "paths: []" for none. A Generic or Io detail is quoted and escaped in the debug form but left as
// it is in the text; an InvalidConfig detail goes in unquoted. The Io case needs the raw string
// delimiter x because its text contains a parenthesis followed by a quote, which would end a plain
// raw string.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WatchErrorRenderingTest,
    testing::Values(
        WatchErrorCase{"path_not_found",
                       {WatchErrorKind::PathNotFound, "", {native("/src/app")}},
                       R"(No path was found. about ["/src/app"])",
                       R"(Error { kind: PathNotFound, paths: ["/src/app"] })"},
        WatchErrorCase{"watch_not_found",
                       {WatchErrorKind::WatchNotFound, "", {}},
                       "No watch was found.",
                       "Error { kind: WatchNotFound, paths: [] }"},
        WatchErrorCase{"watch_limit_with_two_paths",
                       {WatchErrorKind::MaxFilesWatch, "", {native("/a"), native("/b")}},
                       R"(OS file watch limit reached. about ["/a", "/b"])",
                       R"(Error { kind: MaxFilesWatch, paths: ["/a", "/b"] })"},
        WatchErrorCase{"generic_message_quoted_in_debug",
                       {WatchErrorKind::Generic, "Failed to create semaphore for watch.", {}},
                       "Failed to create semaphore for watch.",
                       R"(Error { kind: Generic("Failed to create semaphore for watch."), paths: [] })"},
        WatchErrorCase{"io_error_text",
                       {WatchErrorKind::Io, "Permission denied (os error 13)", {native("/x")}},
                       R"(Permission denied (os error 13) about ["/x"])",
                       R"x(Error { kind: Io("Permission denied (os error 13)"), paths: ["/x"] })x"},
        WatchErrorCase{"invalid_config_detail_already_rendered",
                       {WatchErrorKind::InvalidConfig, "Config { poll: 1 }", {}},
                       "Invalid configuration: Config { poll: 1 }",
                       "Error { kind: InvalidConfig(Config { poll: 1 }), paths: [] }"},
        WatchErrorCase{"generic_message_with_quote_escaped",
                       {WatchErrorKind::Generic, "bad \"x\"", {}},
                       "bad \"x\"",
                       R"(Error { kind: Generic("bad \"x\""), paths: [] })"}));

struct DebugPathCase {
    const char* name;
    // UTF-16 units on Windows and bytes elsewhere, which is why the malformed cases below differ
    // by platform.
    NativeString path;
    const char* expected;
};


void PrintTo(const DebugPathCase& c, std::ostream* os) { *os << c.name; }

class DebugPathTest : public testing::TestWithParam<DebugPathCase> {};

TEST_P(DebugPathTest, QuotesAndEscapes) { EXPECT_EQ(debug_path(GetParam().path), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Paths, DebugPathTest,
    testing::Values(DebugPathCase{"plain", native("/src/app"), R"("/src/app")"},
                    DebugPathCase{"backslash_doubled", native(R"(C:\src\app)"), R"("C:\\src\\app")"},
                    DebugPathCase{"quote_escaped", native("a\"b"), R"("a\"b")"},
                    DebugPathCase{"common_controls", native("a\tb\nc\rd"), R"("a\tb\nc\rd")"},
                    DebugPathCase{"nul", native(std::string_view("a\0b", 3)), R"("a\0b")"},
                    DebugPathCase{"other_controls", native("a\x1b\x7f"), R"("a\u{1b}\u{7f}")"},
                    DebugPathCase{"unicode_kept", native("caf\xc3\xa9/\xf0\x9f\x98\x80"),
                                  "\"caf\xc3\xa9/\xf0\x9f\x98\x80\""}));

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Utf16, DebugPathTest,
                         testing::Values(DebugPathCase{"unpaired_surrogate", NativeString(u"a\xd800" u"b"),
                                                       R"("a\u{d800}b")"}));
#else
// These paths are built straight from bytes, not through native(), which takes UTF-8. Each invalid
// byte gets its own uppercase escape: in FF C3 "(" the C3 lacks a continuation byte, so both are
// escaped and the parenthesis is kept.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DebugPathTest,
    testing::Values(DebugPathCase{"invalid_bytes_as_hex", "a\xff\xc3(b", R"("a\xFF\xC3(b")"},
                    DebugPathCase{"encoded_surrogate_is_invalid", "\xed\xa0\x80", R"("\xED\xA0\x80")"},
                    DebugPathCase{"overlong_is_invalid", "\xc0\xaf", R"("\xC0\xAF")"}));
#endif

// Each element is escaped as debug_path does it, so the single backslash in /b\c comes out
// doubled. An empty list still gets its brackets.
TEST(DebugPathListTest, JoinsWithCommaSpace) {
    EXPECT_EQ(debug_path_list({}), "[]");
    EXPECT_EQ(debug_path_list({native("/a"), native("/b\\c")}), R"(["/a", "/b\\c"])");
}

}  // namespace
}  // namespace tq
