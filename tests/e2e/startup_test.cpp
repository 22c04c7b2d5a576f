/*
 * Starts daemons with different listen addresses and state directories and checks both outcomes. A
 * good start binds a loopback address, publishes address, nonce and pid in the endpoint file and
 * stays silent. A refused start exits with status 1 and one error line, and must not touch the
 * state directory. That last check runs with and without an endpoint file from an earlier daemon,
 * since each could be disturbed in its own way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asio/connect.hpp"
#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;

// An empty value counts as unset. Under a wrapper the started process need not be the daemon
// itself, so the tests then skip comparing pids and loosen the expected system error text.
bool runs_under_wrapper() {
    const char* wrapper = std::getenv("TQ_TEST_DAEMON_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
}

bool accepts_connection(const std::string& host, std::uint16_t port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    asio::error_code error;
    // This connect blocks, so the context never has to be run. A failed connect is reported
    // through error, but a host that is not a numeric address makes make_address throw.
    socket.connect({asio::ip::make_address(host), port}, error);
    return !error;
}

struct LoopbackCase {
    const char* name;
    std::string listen;
    // Without the brackets that an IPv6 address has in listen and in the published addr: "::1" for
    // "[::1]:0".
    std::string host;
    std::string addr_pattern;  // the published addr, as a regular expression
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class LoopbackAddress : public testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackAddress, IsBoundAndPublishedWithTheRealPort) {
    DaemonProcess daemon({"--listen", GetParam().listen});
    EXPECT_THAT(daemon.addr(), MatchesRegex(GetParam().addr_pattern));
    EXPECT_EQ(daemon.host(), GetParam().host);
    EXPECT_NE(daemon.port(), 0);
    EXPECT_THAT(daemon.nonce(), MatchesRegex("[0-9a-f]{64}"));
    if (!runs_under_wrapper()) {
        EXPECT_EQ(daemon.pid(), static_cast<std::uint32_t>(daemon.process().pid()));
    }
    // The file is compared byte for byte, so key order, the two-space indent and the missing final
    // newline are all part of what is checked.
    EXPECT_EQ(read_text(daemon.endpoint_file()), "{\n  \"addr\": \"" + daemon.addr() + "\",\n  \"nonce\": \"" +
                                                     daemon.nonce() + "\",\n  \"pid\": " +
                                                     std::to_string(daemon.pid()) + "\n}");
    EXPECT_TRUE(accepts_connection(daemon.host(), daemon.port()));
    EXPECT_FALSE(daemon.process().has_exited()) << daemon.stderr_text();
    // Stopped first, so that the output checked below is complete.
    daemon.stop();
    EXPECT_EQ(daemon.stdout_text(), "");
    EXPECT_EQ(daemon.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoopbackAddress,
    testing::Values(LoopbackCase{"Default", "127.0.0.1:0", "127.0.0.1", "127\\.0\\.0\\.1:[1-9][0-9]*"},
                    LoopbackCase{"AnyInTheBlock", "127.4.5.6:0", "127.4.5.6", "127\\.4\\.5\\.6:[1-9][0-9]*"},
                    LoopbackCase{"TopOfTheBlock", "127.255.255.254:0", "127.255.255.254",
                                 "127\\.255\\.255\\.254:[1-9][0-9]*"},
                    LoopbackCase{"Ipv6", "[::1]:0", "::1", "\\[::1\\]:[1-9][0-9]*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, EveryStartHasItsOwnNonce) {
    DaemonProcess first;
    DaemonProcess second;
    EXPECT_NE(first.nonce(), second.nonce());
}

TEST(Startup, ReplacesAStaleEndpointFile) {
    TempDir temp;
    fs::path state = temp.path() / "state";
    fs::create_directories(state);
    std::ofstream(state / "daemon-endpoint.json") << "{\"addr\": \"127.0.0.1:1\", \"nonce\": \"stale\", \"pid\": 1}";
    ProcessOptions options;
    options.environment["TQ_HOME"] = state.string();

    DaemonProcess daemon({}, options);
    EXPECT_EQ(daemon.endpoint_file(), state / "daemon-endpoint.json");
    // The planted nonce "stale" cannot match this pattern, so a match means the old content was
    // not used.
    EXPECT_THAT(daemon.nonce(), MatchesRegex("[0-9a-f]{64}"));
}

// A daemon that must refuse to start: it ends with status 1 and the report,
// writes nothing to standard output, and leaves an existing endpoint file as
// it was (or none at all).
struct Refusal {
    TempDir temp;
    fs::path state = temp.path() / "state";
    fs::path file = state / "daemon-endpoint.json";

    // Use a fresh object for each run: a stale file left by an earlier run would fail the check
    // that the state directory does not exist. A failed ASSERT returns from this method only, and
    // the calling test goes on.
    void run(const std::vector<std::string>& arguments, const std::string& stderr_pattern,
             bool has_stale_file) {
        const std::string stale = "{\"addr\": \"127.0.0.1:1\", \"nonce\": \"stale\", \"pid\": 1}";
        if (has_stale_file) {
            fs::create_directories(state);
            std::ofstream(file) << stale;
        }
        ProcessOptions options;
        options.environment["TQ_HOME"] = state.string();
        auto process = start_daemon_command(arguments, options);
        auto status = process->wait_for(DAEMON_EXIT_TIMEOUT);
        // The status is empty on a timeout, so this must come before it is dereferenced.
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, ExitStatus::with_code(1));
        EXPECT_EQ(process->stdout_text(), "");
        EXPECT_THAT(process->stderr_text(), MatchesRegex(stderr_pattern));
        if (has_stale_file) {
            EXPECT_EQ(read_text(file), stale);
            // The stale file must be the only entry, so a temporary file left beside it fails the
            // test too.
            EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
        } else {
            EXPECT_FALSE(fs::exists(state));
        }
    }
};

class NonLoopbackAddress : public testing::TestWithParam<std::string> {};

TEST_P(NonLoopbackAddress, IsRefusedBeforeAnythingIsBound) {
    for (bool has_stale_file : {false, true}) {
        SCOPED_TRACE(has_stale_file ? "with a stale file" : "without a file");
        Refusal refusal;
        refusal.run({"--listen", GetParam()}, "Error: TQ daemon IPC requires a loopback address\n", has_stale_file);
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, NonLoopbackAddress,
                         testing::Values("0.0.0.0:0", "[::]:0", "[::ffff:127.0.0.1]:0", "192.0.2.1:0", "10.0.0.1:0",
                                         "128.0.0.1:0", "[::2]:0", "[fe80::1%1]:0"));

TEST(Startup, PortAlreadyTakenEndsWithTheSystemError) {
    asio::io_context context;
    // Port 0 lets the system pick a free port, and the acceptor is already listening when its
    // constructor returns. It must outlive the loop, or the port would be free again.
    asio::ip::tcp::acceptor holder(context, {asio::ip::make_address("127.0.0.1"), 0});
    std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    // The exact text is the system's; on Linux it is known.
    std::string pattern = runs_under_wrapper() ? "Error: .* \\(os error [0-9]+\\)\n"
                                               : "Error: Address already in use \\(os error 98\\)\n";
    for (bool has_stale_file : {false, true}) {
        SCOPED_TRACE(has_stale_file ? "with a stale file" : "without a file");
        Refusal refusal;
        refusal.run({"--listen", taken}, pattern, has_stale_file);
    }
}

// The report is dropped when standard error cannot take it; the status stays.
TEST(Startup, UnwritableReportKeepsTheExitStatus) {
    for (StderrMode mode : {StderrMode::Closed, StderrMode::BrokenPipe}) {
        SCOPED_TRACE(mode == StderrMode::Closed ? "closed" : "broken pipe");
        TempDir temp;
        ProcessOptions options;
        options.environment["TQ_HOME"] = (temp.path() / "state").string();
        options.stderr_mode = mode;
        auto refused = start_daemon_command({"--listen", "0.0.0.0:0"}, options);
        auto refused_status = refused->wait_for(DAEMON_EXIT_TIMEOUT);
        ASSERT_TRUE(refused_status);
        // Writing to a broken pipe raises SIGPIPE, which by default kills the process. Expecting
        // an exit code shows that the daemon ended by itself and not by that signal.
        EXPECT_EQ(*refused_status, ExitStatus::with_code(1));

        auto misused = start_daemon_command({"--bogus"}, options);
        auto misused_status = misused->wait_for(DAEMON_EXIT_TIMEOUT);
        ASSERT_TRUE(misused_status);
        // A command line that cannot be parsed ends with 2, which keeps it apart from the 1 of a
        // refused start.
        EXPECT_EQ(*misused_status, ExitStatus::with_code(2));
    }
}

}  // namespace
}  // namespace tq::test
