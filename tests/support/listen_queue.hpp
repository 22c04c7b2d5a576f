#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::test {

// How many connections the kernel has established for the loopback listener
// on `port` that the listener has not yet accepted, from /proc/net/tcp and
// /proc/net/tcp6; throws when no listener on `port` is listed there.
std::size_t listen_queue_length(std::uint16_t port);

// The most connections any listener's queue holds, whatever its program asks
// for (net.core.somaxconn); throws when it cannot be read. Beyond its bound
// the kernel drops further handshakes, and their connects wait for a
// retransmission.
std::size_t listen_queue_ceiling();

}  // namespace tq::test
