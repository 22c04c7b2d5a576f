#pragma once

#include <string>

#include "ipc/messages.hpp"

namespace tq::ipc {

// Appends the response's compact JSON text to `out`, without line terminator.
void encode_response(const DaemonResponse& response, std::string& out);

}  // namespace tq::ipc
