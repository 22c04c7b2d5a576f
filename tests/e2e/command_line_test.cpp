/*
 * Runs the daemon's executable with many command lines and checks what each one prints, how it
 * exits and what it leaves on disk. Command lines that end by themselves are compared with
 * complete expected texts for both output streams, while those that start the daemon are checked
 * for the bound address and for silence. The expected texts come from small builder functions that
 * insert the executable's file name, and the case tables hold pointers to such functions. A
 * separate test runs a renamed copy to show which outputs follow the file name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

std::string program_file_name() { return fs::path(daemon_path()).filename().string(); }

// The name is a parameter because the renamed copy must show its own file name, not the one
// program_file_name() returns.
std::string help_screen(const std::string& program) {
    return "Background native filesystem watcher daemon for sub-5ms `tq status`\n"
           "\n"
           "Usage: " + program + " [OPTIONS]\n"
           "\n"
           "Options:\n"
           "  -l, --listen <LISTEN>  [default: 127.0.0.1:0]\n"
           "  -h, --help             Print help\n"
           "  -V, --version          Print version\n";
}

const std::string FOR_MORE = "For more information, try '--help'.\n";

std::string unexpected(const std::string& word) {
    return "error: unexpected argument '" + word + "' found\n\nUsage: " + program_file_name() + " [OPTIONS]\n\n" +
           FOR_MORE;
}

std::string invalid(const std::string& value) {
    return "error: invalid value '" + value + "' for '--listen <LISTEN>': invalid socket address syntax\n\n" + FOR_MORE;
}

// A profile folder and a state directory that a run must leave untouched.
struct UntouchedHome {
    // Must stay the first member: members are initialised in declaration order, and the two paths
    // below are built from temp.path().
    TempDir temp;
    fs::path profile = temp.path() / "profile";
    fs::path state = temp.path() / "state";

    ProcessOptions options() const {
        ProcessOptions options;
        options.environment["HOME"] = profile.string();
        options.environment["TQ_HOME"] = state.string();
        options.working_directory = temp.path();
        return options;
    }
    // Neither folder is created here, so even an empty profile or state directory makes this
    // false. The working directory is the same folder, so a stray file written there counts too.
    bool is_untouched() const { return fs::is_empty(temp.path()); }
};

struct EndingCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    // The expected outputs, made once the program's file name is known.
    std::string (*out)();
    std::string (*err)();
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace;
// otherwise failures would show the case as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingCommandLine : public testing::TestWithParam<EndingCase> {};

TEST_P(EndingCommandLine, WritesItsTextExitsAndTouchesNoState) {
    UntouchedHome home;
    auto process = start_daemon_command(GetParam().arguments, home.options());
    auto status = process->wait_for(DAEMON_EXIT_TIMEOUT);
    // Stops the test on a timeout, because the next line dereferences status.
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, ExitStatus::with_code(GetParam().status));
    EXPECT_EQ(process->stdout_text(), GetParam().out());
    EXPECT_EQ(process->stderr_text(), GetParam().err());
    EXPECT_TRUE(home.is_untouched());
}

// For the stream that must stay empty. The test calls both pointers unconditionally, so a case
// cannot leave one null.
std::string nothing() { return ""; }

// Status 0 goes with text on stdout only, status 2 with text on stderr only. Port 65536 is one
// above the largest 16-bit port, 65535. The word "start" alone fails with 2, but after "-h" the
// help wins with 0. The last lambda makes each name a test-name suffix, so names must be unique
// and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Words, EndingCommandLine,
    testing::Values(
        EndingCase{"ShortHelp", {"-h"}, 0, [] { return help_screen(program_file_name()); }, nothing},
        EndingCase{"LongHelp", {"--help"}, 0, [] { return help_screen(program_file_name()); }, nothing},
        EndingCase{"ShortVersion", {"-V"}, 0, [] { return std::string("tq-daemon 0.5.5\n"); }, nothing},
        EndingCase{"LongVersion", {"--version"}, 0, [] { return std::string("tq-daemon 0.5.5\n"); }, nothing},
        EndingCase{"NoPort", {"--listen", "127.0.0.1"}, 2, nothing, [] { return invalid("127.0.0.1"); }},
        EndingCase{"HostName", {"--listen", "localhost:7000"}, 2, nothing, [] { return invalid("localhost:7000"); }},
        EndingCase{"PortTooLarge", {"--listen", "127.0.0.1:65536"}, 2, nothing,
                   [] { return invalid("127.0.0.1:65536"); }},
        EndingCase{"UnknownOption", {"--verbose"}, 2, nothing, [] { return unexpected("--verbose"); }},
        EndingCase{"ExtraWord", {"start"}, 2, nothing, [] { return unexpected("start"); }},
        EndingCase{"ListenWithoutValue", {"--listen"}, 2, nothing,
                   [] {
                       return "error: a value is required for '--listen <LISTEN>' but none was supplied\n\n" +
                              FOR_MORE;
                   }},
        EndingCase{"HelpDecidesBeforeABadWord", {"-h", "start"}, 0, [] { return help_screen(program_file_name()); },
                   nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenamedExecutable, UsageLineShowsItsFileNameAndVersionTheCommandName) {
    TempDir temp;
    fs::path original = daemon_path();
    // Keeps the extension, since Windows needs ".exe" to run the copy; where there is none, this
    // appends nothing.
    fs::path renamed = temp.path() / ("watcher-copy" + original.extension().string());
    fs::copy_file(original, renamed);
    std::string name = renamed.filename().string();

    auto help = start_daemon_command({"--help"}, {}, renamed.string());
    ASSERT_TRUE(help->wait_for(DAEMON_EXIT_TIMEOUT));
    EXPECT_EQ(help->stdout_text(), help_screen(name));

    auto version = start_daemon_command({"-V"}, {}, renamed.string());
    ASSERT_TRUE(version->wait_for(DAEMON_EXIT_TIMEOUT));
    EXPECT_EQ(version->stdout_text(), "tq-daemon 0.5.5\n");

    auto wrong = start_daemon_command({"extra"}, {}, renamed.string());
    auto status = wrong->wait_for(DAEMON_EXIT_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::with_code(2));
    // The leading line feed in the pattern ties the match to the start of a line.
    EXPECT_THAT(wrong->stderr_text(), testing::HasSubstr("\nUsage: " + name + " [OPTIONS]\n"));
}

struct StartingCase {
    const char* name;
    std::vector<std::string> arguments;
    // The address without port or brackets: "[::1]:0" is expected back as "::1".
    std::string host;
};

void PrintTo(const StartingCase& c, std::ostream* os) { *os << c.name; }

class StartingCommandLine : public testing::TestWithParam<StartingCase> {};

TEST_P(StartingCommandLine, StartsSilentlyOnTheGivenAddress) {
    DaemonProcess daemon(GetParam().arguments);
    EXPECT_EQ(daemon.host(), GetParam().host);
    // Port 0 asks the system for a free port, so the daemon must report the one it really got.
    EXPECT_NE(daemon.port(), 0);
    EXPECT_FALSE(daemon.process().has_exited());
    // Stopping comes before the output checks, so that text written during shutdown would also
    // fail them.
    daemon.stop();
    EXPECT_EQ(daemon.stdout_text(), "");
    EXPECT_EQ(daemon.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, StartingCommandLine,
                         testing::Values(StartingCase{"NoArguments", {}, "127.0.0.1"},
                                         StartingCase{"Ipv6", {"--listen", "[::1]:0"}, "::1"},
                                         StartingCase{"AttachedShort", {"-l127.0.0.1:0"}, "127.0.0.1"},
                                         StartingCase{"LongWithEquals", {"--listen=127.0.0.1:0"}, "127.0.0.1"},
                                         StartingCase{"SeparateShort", {"-l", "127.0.0.1:0"}, "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::test
