#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::test {

// How many connections the kernel has established for the loopback listener
// on `port` that the listener has not yet accepted, from /proc/net/tcp and
// /proc/net/tcp6; throws when no listener on `port` is listed there.
std::size_t listen_queue_length(std::uint16_t port);

// Whether the connection from the loopback `peer_port` to the listener on
// `port` is still open at the listener's end, queued or accepted, also once
// the peer has closed its own; from the same tables.
bool listener_holds_connection(std::uint16_t port, std::uint16_t peer_port);

// The most connections any listener's queue holds, whatever its program asks
// for (net.core.somaxconn); throws when it cannot be read. Beyond its bound
// the kernel drops further handshakes, and their connects wait for a
// retransmission.
std::size_t listen_queue_ceiling();

}  // namespace tq::test
