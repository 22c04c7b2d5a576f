/*
 * Checks how an error and the chain of causes beneath it are turned into the text shown to the
 * user. Errors are built from the innermost message outwards, while the report prints the
 * outermost first and then the causes down to the deepest. A separate test checks that wrapping an
 * error keeps its kind.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace tq {
namespace {

struct ReportCase {
    const char* name;
    Error error;
    const char* expected;
};

Error chain(std::initializer_list<const char*> messages) {
    // Innermost first: each further message wraps the error built so far.
    auto it = messages.begin();
    // The first message is read without a check, so the list must not be empty. For {"deepest",
    // "middle", "top"} the result has the message "top" and the causes "middle", "deepest".
    Error error(*it++);
    for (; it != messages.end(); ++it) error = std::move(error).context(*it);
    return error;
}

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ErrorReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReportTest, RendersAsTheEntryPrintsIt) {
    EXPECT_EQ(render_error_report(GetParam().error), GetParam().expected);
}

// A single cause is indented without a number; two or more are numbered from 0. Further lines of a
// numbered cause are indented by seven spaces, so "b" lines up under "a" after "    0: ".
INSTANTIATE_TEST_SUITE_P(
    Forms, ErrorReportTest,
    testing::Values(
        ReportCase{"NoCause", Error("TQ daemon IPC requires a loopback address"),
                   "Error: TQ daemon IPC requires a loopback address\n"},
        ReportCase{"OneCause",
                   chain({"OS file watch limit reached.", "Failed to initialize OS filesystem watcher"}),
                   "Error: Failed to initialize OS filesystem watcher\n\nCaused by:\n"
                   "    OS file watch limit reached.\n"},
        ReportCase{"SeveralCauses", chain({"deepest", "middle", "top"}),
                   "Error: top\n\nCaused by:\n    0: middle\n    1: deepest\n"},
        ReportCase{"MultiLineSingleCause", chain({"first\nsecond", "top"}),
                   "Error: top\n\nCaused by:\n    first\n    second\n"},
        ReportCase{"MultiLineNumbered", chain({"deep", "a\nb", "top"}),
                   "Error: top\n\nCaused by:\n    0: a\n       b\n    1: deep\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorTest, ContextKeepsTheKind) {
    Error error = Error("taken", ErrorKind::AlreadyExists).context("while publishing");
    // Callers that branch on the kind must still see AlreadyExists after context has been added.
    EXPECT_EQ(error.kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(error.message(), "while publishing");
    ASSERT_EQ(error.causes().size(), 1u);
    EXPECT_EQ(error.causes()[0], "taken");
}

}  // namespace
}  // namespace tq
