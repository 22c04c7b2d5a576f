/*
 * Starts the daemon with TQ_HOME unset, empty or blank and checks that it publishes its endpoint
 * below the profile folder, answers there and removes the file on shutdown. Each case polls for
 * the file, takes host, port and nonce from it and uses them to send the shutdown request. The
 * cases share one directory and so depend on running one after another, each clearing it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "daemon_process.hpp"
#include "daemon_profile.hpp"
#include "file_text.hpp"
#include "line_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

// The optional keeps a variable that is not set apart from one that is set to an empty string.
struct UnusableHome {
    const char* name;
    std::optional<std::string> tq_home;
};

// Without a usable TQ_HOME the daemon publishes in its user's profile folder,
// in .tq, made if missing. One test for every case, in turn: under Wine they
// all share the prefix's one profile folder.
TEST(ProfileStateDirTest, WithoutAUsableTqHomeTheFileIsInTheProfileFoldersTqDirectory) {
    const UnusableHome cases[] = {{"Unset", std::nullopt}, {"Empty", ""}, {"Blank", " \t "}};
    TempDir home;
    fs::path state_dir = daemon_profile_folder(home.path()) / ".tq";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left from an earlier case would satisfy the poll below, and the daemon has to
        // make the directory itself.
        fs::remove_all(state_dir);
        ProcessOptions options;
        options.environment["HOME"] = home.path().string();
        options.environment["TQ_HOME"] = c.tq_home;
        auto daemon = start_daemon_command({}, options);

        fs::path file = state_dir / "daemon-endpoint.json";
        std::optional<PublishedEndpoint> endpoint;
        auto deadline = std::chrono::steady_clock::now() + DAEMON_START_TIMEOUT;
        while (!endpoint && !daemon->has_exited() && std::chrono::steady_clock::now() < deadline) {
            // A file that is absent or does not parse yet just means another try after 20 ms; an
            // early exit of the daemon ends the loop before the deadline.
            if (auto text = read_file_text(file)) endpoint = parse_endpoint_text(*text);
            if (!endpoint) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(endpoint.has_value()) << "no discovery file at " << file << "; stderr: " << daemon->stderr_text();

        LineClient client(endpoint->host, endpoint->port);
        EXPECT_EQ(client.request(shutdown_request(endpoint->nonce)), Reply::line(ACK_LINE));
        // The acknowledgement arrives while the daemon may still be running, so the file is
        // checked only after its exit.
        ASSERT_TRUE(daemon->wait_for(DAEMON_EXIT_TIMEOUT).has_value());
        EXPECT_FALSE(fs::exists(file));
    }
    fs::remove_all(state_dir);
}

}  // namespace
}  // namespace tq::test
