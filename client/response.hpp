#pragma once

#include <string_view>

#include "protocol/messages.hpp"
#include "base/result.hpp"

namespace tq::client {

// Decodes one response line (its LF removed) in the forms the daemon writes:
// "WarmingUp" and "Ack" as bare strings, {"Pong":{"pid":..,"watched_repos":..}},
// {"DirtyPaths":[...]} and {"Error":"..."}. Anything else is an error that
// quotes the line.
Result<protocol::DaemonResponse> parse_response(std::string_view line);

}  // namespace tq::client
