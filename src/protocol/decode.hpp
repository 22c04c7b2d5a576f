#pragma once

#include <string_view>

#include "protocol/messages.hpp"
#include "base/result.hpp"

namespace tq::protocol {

// Decodes one request line (terminator removed, valid UTF-8) strictly: the
// object and two-element array envelope forms, every required member exactly
// once, unknown members checked for well-formedness and skipped unbuilt.
// The error carries the decoder's diagnosis, which never leaves the daemon.
Result<IpcEnvelope> decode_envelope(std::string_view line);

}  // namespace tq::protocol
