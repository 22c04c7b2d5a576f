/*
 * Checks how a list of words becomes either a filled ClientCli or a ClientCliExit that carries a
 * text, an exit status and the choice of stream. The parser returns the two as a variant, so no
 * command is run and no daemon is needed. Accepted lines go through a helper that turns an
 * unwanted exit into a test failure. Refused lines are rows of a table, and one parameterized test
 * wraps each row's message in the text that usage errors share. Help and version use the same exit
 * type, but with the success status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_command_line.hpp"

namespace tq::client {
namespace {

using Words = std::vector<std::string>;

// Uses ADD_FAILURE because the ASSERT macros return void and cannot stand in a function with a
// result. After a failure the caller's checks go on against a default ClientCli, so the exit text
// printed here is the message to look at first.
ClientCli parsed_ok(const Words& words) {
    auto parsed = parse_client_command_line("/usr/bin/tq-client", words);
    if (auto* exit = std::get_if<ClientCliExit>(&parsed)) {
        ADD_FAILURE() << "unexpected exit: " << exit->text;
        return {};
    }
    return std::get<ClientCli>(parsed);
}

TEST(ClientCommandLineTest, ReadsCommandsWithTheirArguments) {
    ClientCli query = parsed_ok({"query", "--wait", "src/app"});
    EXPECT_EQ(query.subcommand, Subcommand::Query);
    EXPECT_TRUE(query.wait);
    EXPECT_EQ(query.repo_root, "src/app");

    // Options before or after the command, values joined or separate; "--"
    // makes a word that starts with "-" a path.
    ClientCli prune = parsed_ok({"--json", "prune", "/r", "a.c", "-", "--state-dir=/s", "-0", "--", "-odd"});
    EXPECT_EQ(prune.subcommand, Subcommand::Prune);
    EXPECT_EQ(prune.repo_root, "/r");
    // The first plain word after the command is the root and the rest are paths. A lone "-" counts
    // as a path even ahead of "--", while "-0" there is still read as an option.
    EXPECT_EQ(prune.paths, (Words{"a.c", "-", "-odd"}));
    EXPECT_TRUE(prune.json);
    EXPECT_TRUE(prune.null_separated);
    EXPECT_EQ(prune.state_dir, "/s");

    // For start, everything after "--" goes unread to the daemon, so "--listen" is not refused as
    // an unknown client option. The timeout accepts fractions: 2.5 seconds becomes 2500 ms.
    ClientCli start = parsed_ok({"--daemon", "/opt/tq-daemon", "start", "--timeout", "2.5", "--", "--listen", "[::1]:0"});
    EXPECT_EQ(start.subcommand, Subcommand::Start);
    EXPECT_EQ(start.daemon_program, "/opt/tq-daemon");
    EXPECT_EQ(start.daemon_arguments, (Words{"--listen", "[::1]:0"}));
    EXPECT_EQ(start.timeout, std::chrono::milliseconds(2500));

    ClientCli changes = parsed_ok({"changes", "/r", "--since", "c:1:2", "-0"});
    EXPECT_EQ(changes.subcommand, Subcommand::Changes);
    EXPECT_EQ(changes.repo_root, "/r");
    EXPECT_EQ(changes.since, "c:1:2");
    EXPECT_TRUE(changes.null_separated);

    // Git appends the version and its token, which may be empty.
    for (const Words& words : {Words{"fsmonitor", "2", ""}, Words{"--timeout", "5", "fsmonitor", "2", ""}}) {
        // In the second list "5" is consumed as the value of --timeout, so "fsmonitor" is still
        // found as the command. The empty last word is accepted as the token, whereas an empty
        // ROOT is a usage error.
        ClientCli hook = parsed_ok(words);
        EXPECT_EQ(hook.subcommand, Subcommand::Fsmonitor);
        EXPECT_EQ(hook.hook_version, "2");
        EXPECT_EQ(hook.hook_token, "");
    }

    ClientCli ping = parsed_ok({"ping"});
    EXPECT_EQ(ping.timeout, DEFAULT_REQUEST_TIMEOUT);
    EXPECT_FALSE(ping.state_dir);
}

TEST(ClientCommandLineTest, HelpAndVersionEndParsingFirst) {
    // "--bogus" after "-h" is not reported: help ends the parse before the unknown option can
    // become an error.
    for (const Words& words : {Words{"--help"}, Words{"ping", "-h", "--bogus"}}) {
        auto exit = std::get<ClientCliExit>(parse_client_command_line("/x/tq-client", words));
        EXPECT_EQ(exit.status, STATUS_SUCCESS);
        EXPECT_FALSE(exit.to_stderr);
        // Position 0, not merely found: the help must begin with this sentence.
        EXPECT_EQ(exit.text.find("Ask a running tq-daemon"), 0u);
        EXPECT_NE(exit.text.find("Usage: tq-client [OPTIONS] <COMMAND> [ARGS]"), std::string::npos);
        EXPECT_NE(exit.text.find("Exit status: 0 success, 1 error, 2 usage error, 3 "), std::string::npos);
    }
    // The program path does not reach the version text, which says tq-client even when the program
    // is called "renamed".
    auto version = std::get<ClientCliExit>(parse_client_command_line("renamed", {"-V", "ping"}));
    EXPECT_EQ(version.text, "tq-client " TQ_VERSION "\n");
    EXPECT_EQ(version.status, STATUS_SUCCESS);
}

// name becomes the suffix of the test's name, so it must be unique and made of letters and digits.
// message is only the part between "error: " and the usage text.
struct UsageCase {
    const char* name;
    Words words;
    std::string message;
};

// gtest finds this through the argument's type and prints the name in place of the object's raw
// bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ClientUsageErrorTest : public testing::TestWithParam<UsageCase> {};

TEST_P(ClientUsageErrorTest, SaysWhatIsWrongAndExitsWithTwo) {
    auto parsed = parse_client_command_line("./bin/tq-client", GetParam().words);
    // Must come before std::get, which throws std::bad_variant_access if the line was accepted
    // after all.
    ASSERT_TRUE(std::holds_alternative<ClientCliExit>(parsed));
    auto exit = std::get<ClientCliExit>(parsed);
    EXPECT_EQ(exit.status, STATUS_USAGE);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text, "error: " + GetParam().message +
                             "\n\nUsage: tq-client [OPTIONS] <COMMAND> [ARGS]\n\nFor more information, try '--help'.\n");
}

// To cover another refusal, add a row. The lambda at the end makes its name part of the test name,
// as in Cases/ClientUsageErrorTest.SaysWhatIsWrongAndExitsWithTwo/NoCommand.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUsageErrorTest,
    testing::Values(
        UsageCase{"NoCommand", {"--json"},
                  "a command is required: ping, query, reset, prune, changes, fsmonitor, shutdown or start"},
        UsageCase{"SinceOutsideChanges", {"query", "--since", "c", "/r"}, "'--since' applies only to 'changes'"},
        UsageCase{"ChangesWithoutRoot", {"changes", "--since", "c"}, "'changes' takes one ROOT"},
        UsageCase{"FsmonitorWithoutVersion", {"fsmonitor"}, "'fsmonitor' takes VERSION and TOKEN"},
        UsageCase{"FsmonitorWithThreeWords", {"fsmonitor", "2", "t", "u"}, "'fsmonitor' takes VERSION and TOKEN"},
        UsageCase{"UnknownCommand", {"status"}, "unrecognized command 'status'"},
        UsageCase{"UnknownOption", {"ping", "--verbose"}, "unexpected argument '--verbose' found"},
        UsageCase{"ExtraArgument", {"ping", "x"}, "'ping' takes no arguments"},
        UsageCase{"QueryWithoutRoot", {"query"}, "'query' takes one ROOT"},
        UsageCase{"ResetTwoRoots", {"reset", "/a", "/b"}, "'reset' takes one ROOT"},
        UsageCase{"PruneWithoutPaths", {"prune", "/r"}, "'prune' takes ROOT and at least one PATH"},
        UsageCase{"EmptyRoot", {"query", ""}, "ROOT must not be empty"},
        UsageCase{"WaitOutsideQuery", {"reset", "--wait", "/r"}, "'--wait' applies only to 'query'"},
        UsageCase{"MissingValue", {"ping", "--state-dir"},
                  "a value is required for '--state-dir <DIR>' but none was supplied"},
        UsageCase{"EmptyValue", {"ping", "--daemon="}, "'--daemon <PATH>' needs a non-empty value"},
        UsageCase{"ZeroTimeout", {"ping", "--timeout", "0"},
                  "invalid value '0' for '--timeout <SECS>': a number of seconds above 0 is required"},
        UsageCase{"WordyTimeout", {"ping", "--timeout=5s"},
                  "invalid value '5s' for '--timeout <SECS>': a number of seconds above 0 is required"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::client
