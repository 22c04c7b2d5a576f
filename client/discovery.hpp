#pragma once

#include <string_view>

#include "asio/ip/tcp.hpp"
#include "discovery/endpoint_file.hpp"
#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::client {

// The discovery file's JSON: an object with the string members addr and
// nonce and the number pid. Members may come in any order; others are
// ignored, so a later daemon may add some.
Result<EndpointRecord> parse_endpoint_record(std::string_view text);

// Reads and parses the discovery file at `path`. A missing file is
// "no daemon running: <path> not found".
Result<EndpointRecord> read_endpoint_file(NativeStringView path);

// "127.0.0.1:49731" or "[::1]:49731" (with an optional "%scope" inside the
// brackets) as a TCP endpoint. Only loopback addresses are accepted: the
// nonce is never sent off this machine, whatever a file says.
Result<asio::ip::tcp::endpoint> parse_daemon_address(std::string_view addr);

}  // namespace tq::client
