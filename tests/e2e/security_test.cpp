// The nonce admits anyone who has it: it must stay in the one private file,
// a request without it must change nothing, and a state directory that
// others can write to must not let them take the file over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr fs::perms PRIVATE_DIRECTORY = fs::perms::owner_all;
constexpr fs::perms PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;
const Reply REFUSED = Reply::line(error_line("Invalid daemon authentication nonce"));

fs::perms permissions_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A directory anyone may create entries in, as /tmp is.
fs::path shared_directory(const fs::path& parent) {
    fs::path shared = parent / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    return shared;
}

struct StateCase {
    const char* name;
    bool under_shared_directory;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class PrivateStateTest : public testing::TestWithParam<StateCase> {};

// With a mask that would leave everything open, the directories the daemon
// creates (each missing level) and its file are still its owner's alone.
TEST_P(PrivateStateTest, CreatedDirectoriesAndTheFileAreTheOwnersAlone) {
    TempDir work;
    const fs::path base = GetParam().under_shared_directory ? shared_directory(work.path()) : work.path();
    const fs::path state = base / "home" / "state";
    ScopedUmask mask(0);
    ProcessOptions options;
    options.environment["TQ_HOME"] = state.string();
    DaemonProcess daemon({}, options);

    EXPECT_EQ(permissions_of(base / "home"), PRIVATE_DIRECTORY);
    EXPECT_EQ(permissions_of(state), PRIVATE_DIRECTORY);
    EXPECT_EQ(fs::symlink_status(daemon.endpoint_file()).type(), fs::file_type::regular);
    EXPECT_EQ(permissions_of(daemon.endpoint_file()), PRIVATE_FILE);
}

INSTANTIATE_TEST_SUITE_P(Places, PrivateStateTest,
                         testing::Values(StateCase{"PrivateParent", false}, StateCase{"SharedParent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives `path` to the unprivileged user "nobody"; fails the test when this
// process may not (the tests of other users' files run as root).
void give_to_another_user(const fs::path& path) {
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0)
        << "cannot give " << path << " to another user: " << std::strerror(errno) << " (run as root)";
}

std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct UntrustedStateCase {
    const char* name;
    // Makes the state directory in `work`, as another user could have.
    std::function<fs::path(const fs::path& work)> make;
    // Why it is refused; DIR stands for the directory.
    const char* why;
};

void PrintTo(const UntrustedStateCase& c, std::ostream* os) { *os << c.name; }

class UntrustedStateDirTest : public testing::TestWithParam<UntrustedStateCase> {};

// A state directory that someone else may change is refused before anything
// is written to it: whoever can write there could take the discovery file
// over, or plant a link where it goes.
TEST_P(UntrustedStateDirTest, IsRefusedWithNothingWritten) {
    TempDir work;
    const fs::path state = GetParam().make(work.path());
    if (HasFatalFailure()) return;
    const fs::path victim = work.path() / "victim";
    std::ofstream(victim) << "the owner's own";
    fs::create_symlink(victim, state / "daemon-endpoint.json");
    const std::vector<fs::path> before = entries_of(state);

    ProcessOptions options;
    options.environment["TQ_HOME"] = state.string();
    auto daemon = start_daemon_command({}, options);
    ASSERT_EQ(daemon->wait_for(DAEMON_EXIT_TIMEOUT), ExitStatus::with_code(1));
    std::string why = GetParam().why;
    if (auto at = why.find("DIR"); at != std::string::npos) why.replace(at, 3, state.string());
    EXPECT_EQ(daemon->stderr_text(), "Error: refusing the state directory " + state.string() + ": " + why + "\n");
    EXPECT_EQ(entries_of(state), before);
    EXPECT_EQ(read_text(victim), "the owner's own");
}

INSTANTIATE_TEST_SUITE_P(
    Directories, UntrustedStateDirTest,
    testing::Values(
        UntrustedStateCase{"Shared", shared_directory,
                           "group or others may write to it; make it private with chmod 700 DIR"},
        UntrustedStateCase{"GroupWritable",
                           [](const fs::path& work) {
                               fs::path state = work / "state";
                               fs::create_directory(state);
                               fs::permissions(state, fs::perms::owner_all | fs::perms::group_all);
                               return state;
                           },
                           "group or others may write to it; make it private with chmod 700 DIR"},
        UntrustedStateCase{"AnotherUsers",
                           [](const fs::path& work) {
                               fs::path state = work / "state";
                               fs::create_directory(state);
                               fs::permissions(state, fs::perms::owner_all);
                               give_to_another_user(state);
                               return state;
                           },
                           "it belongs to another user; set TQ_HOME to a directory of your own"}),
    [](const auto& info) { return std::string(info.param.name); });

class SecurityTest : public testing::Test {
protected:
    SecurityTest() {
        fs::create_directory(repo_);
        options_.environment["TQ_HOME"] = (work_.path() / "state").string();
        daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{}, options_);
    }

    LineClient connect() { return LineClient(daemon_->host(), daemon_->port()); }
    const std::string& nonce() { return daemon_->nonce(); }

    // Queries until the answer lists `path`, within a bounded wait.
    Reply query_until_listed(LineClient& client, const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Reply reply = client.request(query_request(nonce(), repo_.string()));
        while (reply != Reply::line(dirty_line({path})) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            reply = client.request(query_request(nonce(), repo_.string()));
        }
        return reply;
    }

    TempDir work_;
    fs::path repo_ = work_.path() / "repo";
    ProcessOptions options_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// Every command of every form, with a nonce that is almost right, is refused
// and leaves the record, its paths, the root count and the daemon as they were.
TEST_F(SecurityTest, WrongNonceNeverChangesState) {
    LineClient client = connect();
    ASSERT_EQ(client.request(query_request(nonce(), repo_.string())), Reply::line(WARMING_UP_LINE));
    std::ofstream(repo_ / "changed") << "x";
    ASSERT_EQ(query_until_listed(client, "changed"), Reply::line(dirty_line({"changed"})));

    std::string upper = nonce();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string one_off = nonce();
    one_off.front() = one_off.front() == 'a' ? 'b' : 'a';
    const fs::path other_root = work_.path() / "other";
    fs::create_directory(other_root);
    for (const std::string& wrong : {one_off, upper, nonce().substr(0, 32), nonce() + nonce(), " " + nonce(),
                                     nonce() + std::string(1, '\0'), std::string()}) {
        SCOPED_TRACE(testing::PrintToString(wrong));
        for (const std::string& line :
             {reset_request(wrong, repo_.string()), prune_request(wrong, repo_.string(), {"changed"}),
              query_request(wrong, other_root.string()), shutdown_request(wrong),
              "[" + nlohmann::json(wrong).dump() + ",{\"ResetDirty\":[" + nlohmann::json(repo_.string()).dump() + "]}]"}) {
            EXPECT_EQ(client.request(line), REFUSED) << line;
        }
    }
    EXPECT_EQ(client.request(query_request(nonce(), repo_.string())), Reply::line(dirty_line({"changed"})));
    EXPECT_EQ(client.request(ping_request(nonce())), Reply::line(pong_line(daemon_->pid(), 1)));
    EXPECT_FALSE(daemon_->wait_for_exit(100ms)) << "a refused Shutdown stopped the daemon";
}

// Nothing the daemon writes or shows carries the nonce but its discovery
// file: not its answers (refusals and errors included), not its output, not
// its command line or environment, which other users can read, and no other
// file; once it has shut down, no file at all.
TEST_F(SecurityTest, NonceAppearsOnlyInTheDiscoveryFile) {
    LineClient client = connect();
    std::vector<std::string> answers;
    for (const std::string& line :
         {query_request(nonce(), repo_.string()), query_request(nonce(), (work_.path() / "missing").string()),
          ping_request(nonce()), ping_request(nonce().substr(1)), request_line(nonce(), "\"Bogus\""),
          "{\"nonce\":\"" + nonce() + "\"", prune_request(nonce(), repo_.string(), {"x"})}) {
        answers.push_back(client.request(line).text);
    }
    for (const std::string& answer : answers) EXPECT_THAT(answer, testing::Not(testing::HasSubstr(nonce())));

    const std::string pid = std::to_string(daemon_->pid());
    for (const char* exposed : {"cmdline", "environ"}) {
        EXPECT_THAT(read_text(fs::path("/proc") / pid / exposed), testing::Not(testing::HasSubstr(nonce())))
            << exposed;
    }

    auto files_holding_the_nonce = [&] {
        std::vector<fs::path> holding;
        for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
            if (entry.is_regular_file() && read_text(entry.path()).find(nonce()) != std::string::npos) {
                holding.push_back(entry.path());
            }
        }
        return holding;
    };
    EXPECT_EQ(files_holding_the_nonce(), std::vector<fs::path>{daemon_->endpoint_file()});

    ASSERT_EQ(client.request(shutdown_request(nonce())), Reply::line(ACK_LINE));
    ASSERT_TRUE(daemon_->wait_for_exit());
    EXPECT_EQ(files_holding_the_nonce(), std::vector<fs::path>{});
    EXPECT_THAT(daemon_->stdout_text() + daemon_->stderr_text(), testing::Not(testing::HasSubstr(nonce())));
}

}  // namespace
}  // namespace tq::test
