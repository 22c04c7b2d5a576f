#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::client {

struct StartRequest {
    NativeString endpoint_file;
    std::optional<NativeString> state_dir;  // given to the daemon as TQ_HOME
    std::optional<NativeString> daemon_program;
    std::vector<NativeString> daemon_arguments;
    std::chrono::milliseconds timeout;
};

struct StartOutcome {
    bool was_running;       // a daemon already answered; none was started
    protocol::Pong pong;         // the answer of the daemon that runs now
    std::string pong_line;  // that answer as the daemon wrote it
};

// The tq-daemon to start: `given` if set, else the one beside this program,
// else the first on PATH.
Result<NativeString> find_daemon_program(const std::optional<NativeString>& given);

// Starts tq-daemon in the background unless the discovery file already
// answers a Ping, then waits, within the timeout, until the started daemon
// answers a Ping through the discovery file.
Result<StartOutcome> start_daemon(const StartRequest& request);

}  // namespace tq::client
