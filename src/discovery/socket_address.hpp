#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asio/ip/tcp.hpp"

namespace tq {

// The standard socket-address text and nothing else: "127.0.0.1:7000", or an
// IPv6 address in brackets with an optional numeric scope id, "[::1]:0",
// "[fe80::1%2]:80". Ports run from 0 to 65535; host names are not accepted.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The same textual form, IPv6 in its canonical compressed spelling with the
// scope id shown only when it is not zero.
std::string format_socket_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tq
