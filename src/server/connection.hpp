#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "asio/awaitable.hpp"
#include "asio/ip/tcp.hpp"

namespace tq {

class DaemonState;
class WatcherHandle;
class ShutdownSignal;
class ConnectionSlot;

inline constexpr std::size_t READ_BUFFER_CAPACITY = 8192;
inline constexpr std::size_t RESPONSE_BUFFER_CAPACITY = 128;
// How long a closing connection keeps discarding what its peer still sends.
inline constexpr std::chrono::seconds CLOSE_LINGER{2};

// Serves one accepted connection: reads request lines, answers each with one
// response line, in order, and ends quietly when the peer stops sending, a
// line is late, the budget is spent, the bytes are not UTF-8, or a read or
// write fails or stalls, or the registry closes the connection to make room.
// Nothing that happens here escapes the task. The socket's executor must run
// one handler at a time (a context run by one thread, or a strand): the task
// shares the socket with the watchdog of its deadline and with the close
// that `slot` may post; the slot is marked once a request shows the nonce.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::string nonce,
                                        std::shared_ptr<DaemonState> state,
                                        std::shared_ptr<WatcherHandle> watcher,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<ConnectionSlot> slot);

}  // namespace tq
