#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>

#include "client.hpp"
#include "daemon_process.hpp"
#include "base/result.hpp"

namespace tq {

// Results of the client library as failed assertions show them.
void PrintTo(const Result<void>& result, std::ostream* out);
void PrintTo(const Result<client::QueryAnswer>& answer, std::ostream* out);

namespace test {

// A connection of the client library to `daemon`, by its address and nonce;
// throws (failing the test) when it cannot connect.
client::Client connect_client(const DaemonProcess& daemon);

// The dirty paths of `root`; a failure of the test unless the answer is
// DirtyPaths.
std::vector<std::string> dirty_paths(client::Client& client, const std::filesystem::path& root);

MATCHER(Succeeds, "succeeds") { return arg.has_value(); }

MATCHER(IsWarmingUp, "is WarmingUp") { return arg && std::holds_alternative<protocol::WarmingUp>(*arg); }

MATCHER(IsDirtyPaths, "is DirtyPaths") { return arg && std::holds_alternative<protocol::DirtyPaths>(*arg); }

// A failure whose message is `message`, such as the daemon's Error response.
MATCHER_P(FailsWith, message, "fails with \"" + std::string(message) + "\"") {
    return !arg && arg.error().message() == message;
}

}  // namespace test
}  // namespace tq
