#pragma once

#include <memory>
#include <string>

#include "asio/awaitable.hpp"
#include "asio/ip/tcp.hpp"
#include "server/worker_contexts.hpp"

namespace tq {

class DaemonState;
class WatcherHandle;
class ShutdownSignal;
class ConnectionRegistry;

// What the main routine holds for the connections: each task gets a copy of
// the nonce and a share of each object, and a slot in the registry.
struct ConnectionShares {
    std::string nonce;
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<WatcherHandle> watcher;
    std::shared_ptr<ShutdownSignal> shutdown;
    std::shared_ptr<ConnectionRegistry> connections;
};

// Accepts connections and spawns a detached connection task for each, on the
// next of the `workers` in turn, until the shutdown signal wins a pass. Accept
// errors are dropped; when they say the process is out of descriptors,
// buffers or memory, the loop pauses briefly before the next accept, so a
// connection stuck in the queue does not spin it. Each connection is admitted
// to the registry, which may close older ones to keep within its capacity;
// while too many of those closes are still on their way the loop waits, so
// the descriptors kept in reserve stay free. Runs on the main thread.
asio::awaitable<void> accept_until_shutdown(asio::ip::tcp::acceptor& listener, WorkerContexts& workers,
                                            const ConnectionShares& shares);

}  // namespace tq
