#pragma once

#include <string_view>

#include "ipc/messages.hpp"
#include "result.hpp"

namespace tq::ipc {

// Decodes one request line (terminator removed, valid UTF-8) strictly: the
// object and two-element array envelope forms, every required member exactly
// once, unknown members checked for well-formedness and skipped unbuilt.
// The error carries the decoder's diagnosis, which never leaves the daemon.
Result<IpcEnvelope> decode_envelope(std::string_view line);

}  // namespace tq::ipc
