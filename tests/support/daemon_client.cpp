/*
 * Connects tests to a daemon through the client library and makes its results readable in
 * assertion messages. A failed connection throws, while an answer of the wrong kind is recorded as
 * a failure and the test goes on.
 */
#include "daemon_client.hpp"

#include <stdexcept>

namespace tq {

void PrintTo(const Result<void>& result, std::ostream* out) {
    if (result) {
        *out << "success";
    } else {
        *out << "failure: " << result.error().message();
    }
}

void PrintTo(const Result<client::QueryAnswer>& answer, std::ostream* out) {
    if (!answer) {
        *out << "failure: " << answer.error().message();
    } else if (const auto* dirty = std::get_if<protocol::DirtyPaths>(&*answer)) {
        *out << "DirtyPaths" << testing::PrintToString(dirty->paths);
    } else {
        *out << "WarmingUp";
    }
}

namespace test {

client::Client connect_client(const DaemonProcess& daemon) {
    Result<client::Client> connected = client::Client::connect(daemon.addr(), daemon.nonce());
    if (!connected) throw std::runtime_error("cannot connect to the daemon: " + connected.error().message());
    return std::move(*connected);
}

std::vector<std::string> dirty_paths(client::Client& client, const std::filesystem::path& root) {
    Result<client::QueryAnswer> answer = client.query_dirty(root.string());
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller gets an empty list, so the checks below must not dereference a missing
    // answer.
    EXPECT_THAT(answer, IsDirtyPaths());
    if (!answer) return {};
    const auto* dirty = std::get_if<protocol::DirtyPaths>(&*answer);
    return dirty != nullptr ? dirty->paths : std::vector<std::string>{};
}

}  // namespace test
}  // namespace tq
