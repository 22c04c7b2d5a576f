/*
 * Checks how a list of command line words becomes either daemon options or an early exit with a
 * status, a text and a choice of output stream. The words go through parse(), which fixes the
 * program path, and come back as a variant; the tests assert which alternative it holds before
 * comparing its fields with exact values. Small builders assemble the expected error texts from
 * shared parts, so a change of wording is made in one place. The last test varies the program path
 * itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "daemon/command_line.hpp"
#include "discovery/socket_address.hpp"

namespace tq {
namespace {

using Words = std::vector<std::string>;

const std::string HELP_SCREEN =
    "Background native filesystem watcher daemon for sub-5ms `tq status`\n"
    "\n"
    "Usage: tq-daemon.exe [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -l, --listen <LISTEN>  [default: 127.0.0.1:0]\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

// Joins the parts in a fixed order: message, blank line, optional usage line, pointer to --help.
// In the cases here shows_usage is true for unexpected arguments and a repeated --listen, and
// false for a bad or missing value and for a value given to a flag.
std::string usage_error(const std::string& message, bool shows_usage) {
    return "error: " + message + "\n\n" + (shows_usage ? "Usage: tq-daemon.exe [OPTIONS]\n\n" : "") +
           "For more information, try '--help'.\n";
}

std::string unexpected(const std::string& word) {
    return usage_error("unexpected argument '" + word + "' found", true);
}

std::string invalid(const std::string& value) {
    return usage_error("invalid value '" + value + "' for '--listen <LISTEN>': invalid socket address syntax", false);
}

const std::string MISSING_VALUE =
    usage_error("a value is required for '--listen <LISTEN>' but none was supplied", false);

// The directory part must not show in the output: with this path the usage line still reads
// tq-daemon.exe, which HELP_SCREEN and usage_error() have written in.
std::variant<DaemonCli, CommandLineExit> parse(const Words& words) {
    return parse_command_line("/opt/tq/bin/tq-daemon.exe", words);
}

struct AcceptedCase {
    Words words;
    std::string listen;  // as the endpoint file would show it
};

// Names each case by its words, not by the bytes of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << testing::PrintToString(c.words); }

class AcceptedCommandLine : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, YieldsTheListenAddress) {
    auto parsed = parse(GetParam().words);
    ASSERT_TRUE(std::holds_alternative<DaemonCli>(parsed)) << std::get<CommandLineExit>(parsed).text;
    // Compares formatted text, so the cases also pin normalisation: port 0080 comes back as 80,
    // and [0:0:0:0:0:0:0:1] as [::1].
    EXPECT_EQ(format_socket_address(std::get<DaemonCli>(parsed).listen), GetParam().listen);
}

// The value may be the next word, follow an equals sign or come straight after -l. Port 65535 and
// scope 4294967295 are the upper limits; one more of either is refused in the Syntax cases below.
// A scope of 0 counts as none, so [::1%0]:80 prints as [::1]:80.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedCommandLine,
    testing::Values(AcceptedCase{{}, "127.0.0.1:0"}, AcceptedCase{{"--"}, "127.0.0.1:0"},
                    AcceptedCase{{"--listen", "127.0.0.1:7000"}, "127.0.0.1:7000"},
                    AcceptedCase{{"--listen=127.4.5.6:65535"}, "127.4.5.6:65535"},
                    AcceptedCase{{"-l", "127.0.0.1:7000"}, "127.0.0.1:7000"},
                    AcceptedCase{{"-l127.0.0.1:7000"}, "127.0.0.1:7000"},
                    AcceptedCase{{"-l=127.0.0.1:1"}, "127.0.0.1:1"},
                    // Not loopback, but that is for start-up to refuse.
                    AcceptedCase{{"-l", "0.0.0.0:7000"}, "0.0.0.0:7000"},
                    AcceptedCase{{"-l", "255.255.255.255:0"}, "255.255.255.255:0"},
                    AcceptedCase{{"-l", "127.0.0.1:0080"}, "127.0.0.1:80"},
                    AcceptedCase{{"-l", "[::1]:0"}, "[::1]:0"},
                    AcceptedCase{{"-l", "[0:0:0:0:0:0:0:1]:5"}, "[::1]:5"},
                    AcceptedCase{{"-l", "[::]:5"}, "[::]:5"},
                    AcceptedCase{{"-l", "[::FFFF:127.0.0.1]:80"}, "[::ffff:127.0.0.1]:80"},
                    AcceptedCase{{"-l", "[fe80::1%7]:80"}, "[fe80::1%7]:80"},
                    AcceptedCase{{"-l", "[::1%4294967295]:80"}, "[::1%4294967295]:80"},
                    AcceptedCase{{"-l", "[::1%0]:80"}, "[::1]:80"}));

struct ExitCase {
    // Becomes part of the test name through the lambda at the end of the instantiation, so it must
    // be unique and hold only letters, digits and underscores.
    const char* name;
    Words words;
    int status;
    std::string text;
    bool to_stderr;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitingCommandLine : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitingCommandLine, AnswersWithTheExactText) {
    auto parsed = parse(GetParam().words);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, GetParam().status);
    EXPECT_EQ(exit.text, GetParam().text);
    EXPECT_EQ(exit.to_stderr, GetParam().to_stderr);
}

// Words are handled from left to right and the first one that ends parsing decides. So --help wins
// over a later --bogus, while --bogus wins over a later --help; -Vh prints the version and -hx
// never reaches x. After -- even -h is an unexpected word, and --listen does not take a following
// --help as its value.
INSTANTIATE_TEST_SUITE_P(
    Words, ExitingCommandLine,
    testing::Values(
        ExitCase{"ShortHelp", {"-h"}, 0, HELP_SCREEN, false},
        ExitCase{"LongHelp", {"--help"}, 0, HELP_SCREEN, false},
        ExitCase{"ShortVersion", {"-V"}, 0, "tq-daemon 0.5.5\n", false},
        ExitCase{"LongVersion", {"--version"}, 0, "tq-daemon 0.5.5\n", false},
        ExitCase{"HelpBeforeABadWord", {"--help", "--bogus"}, 0, HELP_SCREEN, false},
        ExitCase{"HelpAfterAValidListen", {"-l", "127.0.0.1:1", "-h"}, 0, HELP_SCREEN, false},
        ExitCase{"BadWordBeforeHelp", {"--bogus", "--help"}, 2, unexpected("--bogus"), true},
        ExitCase{"InvalidValueBeforeHelp", {"--listen=nope", "-h"}, 2, invalid("nope"), true},
        ExitCase{"ClusterActsInOrder", {"-Vh"}, 0, "tq-daemon 0.5.5\n", false},
        ExitCase{"ClusterStopsAtHelp", {"-hx"}, 0, HELP_SCREEN, false},
        ExitCase{"UnknownShortInCluster", {"-xh"}, 2, unexpected("-x"), true},
        ExitCase{"ExtraWord", {"serve"}, 2, unexpected("serve"), true},
        ExitCase{"LoneDash", {"-"}, 2, unexpected("-"), true},
        ExitCase{"WordAfterDoubleDash", {"--", "-h"}, 2, unexpected("-h"), true},
        ExitCase{"UnknownLong", {"--port", "1"}, 2, unexpected("--port"), true},
        ExitCase{"PrefixOfLong", {"--list=127.0.0.1:0"}, 2, unexpected("--list=127.0.0.1:0"), true},
        ExitCase{"LongListenWithoutValue", {"--listen"}, 2, MISSING_VALUE, true},
        ExitCase{"ShortListenWithoutValue", {"-l"}, 2, MISSING_VALUE, true},
        ExitCase{"ListenFollowedByOption", {"--listen", "--help"}, 2, MISSING_VALUE, true},
        ExitCase{"ListenTwice",
                 {"-l", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
                 2,
                 usage_error("the argument '--listen <LISTEN>' cannot be used multiple times", true),
                 true},
        ExitCase{"ValueForAFlag",
                 {"--help=yes"},
                 2,
                 usage_error("unexpected value 'yes' for '--help' found; no more were expected", false),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

class InvalidListenValue : public testing::TestWithParam<std::string> {};

TEST_P(InvalidListenValue, IsAUsageError) {
    auto parsed = parse({"--listen", GetParam()});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    // The message must repeat the value in full, which for the cases with a NUL inside includes
    // the NUL and what follows it.
    EXPECT_EQ(exit.text, invalid(GetParam()));
    EXPECT_TRUE(exit.to_stderr);
}

// The last two values pass their lengths, 8 and 12, because a conversion from a plain literal
// would stop at the embedded NUL. Octets with leading zeros such as 01 fail, although a port such
// as 0080 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Syntax, InvalidListenValue,
    testing::Values("127.0.0.1", "localhost:7000", "localhost:0", "127.0.0.1:65536", "127.0.0.1:99999999999",
                    "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:0x10", "127.0.0.01:1", "127.0.0.001:1",
                    "256.0.0.1:1", "1.2.3:4", "1.2.3.4.5:6", "1..3.4:5", "1.2.3.4 :5", " 1.2.3.4:5", "::1:0",
                    "[::1]", "[::1]:", "[::1%]:0", "[::1%eth0]:0", "[::1%-1]:0", "[::1%4294967296]:0",
                    "[127.0.0.1]:1", "[1:2:3:4:5:6:7:8:9]:0", "[12345::1]:0", "[::1::2]:0", "[::ffff:127.0.0.01]:0",
                    "::1]:0", "[::1:0", "", std::string("[::1\0]:0", 8), std::string("127.0.0.1\0:0", 12)));

TEST(CommandLineProgramName, UsageLineShowsOnlyTheFileName) {
    std::vector<std::string> programs{"/usr/local/bin/tq-daemon.exe", "tq-daemon.exe", "./tq-daemon.exe"};
#ifdef _WIN32
    // A backslash separates directories only on Windows; elsewhere it is an ordinary character in
    // a file name.
    programs.push_back("C:\\tq\\tq-daemon.exe");
    programs.push_back("C:/tq\\tq-daemon.exe");
#endif
    for (const auto& program : programs) {
        auto parsed = parse_command_line(program, {"extra"});
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
        EXPECT_EQ(std::get<CommandLineExit>(parsed).text, unexpected("extra")) << program;
    }
    // The usage line follows the name the program was started by, but the version line further
    // down keeps tq-daemon whatever the path.
    auto renamed = parse_command_line("/opt/watcher", {"-h"});
    EXPECT_THAT(std::get<CommandLineExit>(renamed).text, testing::HasSubstr("\nUsage: watcher [OPTIONS]\n"));
    auto version = parse_command_line("/opt/watcher", {"-V"});
    EXPECT_EQ(std::get<CommandLineExit>(version).text, "tq-daemon 0.5.5\n");
}

}  // namespace
}  // namespace tq
