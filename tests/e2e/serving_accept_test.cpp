#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "process_resources.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// The daemon's CPU time so far (user and system), in clock ticks.
long cpu_ticks(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// With its descriptor table full, accept fails for every queued connection;
// the daemon must neither stop serving nor spin on the failure. The limit is
// set once the daemon runs, a little above what it holds by then (which
// depends on how many worker threads the machine gives it).
TEST(ServingAcceptTest, OutOfDescriptorsNeitherStopsNorSpinsTheDaemon) {
    DaemonProcess daemon;
    limit_open_files(daemon.pid(), open_descriptor_count(daemon.pid()) + 20);
    const std::string ping = ping_request(daemon.nonce()) + "\n";

    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<LineClient>(daemon.host(), daemon.port()));
        ASSERT_TRUE(clients.back()->send(ping));
    }
    int answered = 0;
    for (auto& client : clients) answered += client->read_line(300ms).kind == Reply::Kind::Line;
    ASSERT_GT(answered, 0);
    ASSERT_LT(answered, 60) << "the descriptor limit did not bite";

    const long before = cpu_ticks(daemon.pid());
    std::this_thread::sleep_for(1s);
    const long spent = cpu_ticks(daemon.pid()) - before;
    EXPECT_LT(spent, 30) << "CPU ticks spent in one second with accept failing";

    clients.clear();
    EXPECT_EQ(LineClient(daemon.host(), daemon.port()).request(ping_request(daemon.nonce())),
              Reply::line(pong_line(daemon.pid(), 0)));
    EXPECT_EQ(daemon.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
