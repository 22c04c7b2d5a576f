#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "base/result.hpp"

namespace tq::client {

// The canonical request line for `command`: {"nonce":...,"command":...} in
// compact JSON, members in that order, followed by one LF. Fails when the
// nonce, a root or a path is not valid UTF-8, which the daemon would answer
// by closing the connection.
Result<std::string> request_line(std::string_view nonce, const protocol::DaemonCommand& command);

}  // namespace tq::client
