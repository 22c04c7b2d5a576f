#include "server/accept_loop.hpp"

#include <chrono>
#include <random>
#include <system_error>
#include <utility>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/experimental/deferred.hpp"
#include "asio/experimental/parallel_group.hpp"
#include "asio/steady_timer.hpp"
#include "asio/this_coro.hpp"
#include "asio/use_awaitable.hpp"
#include "server/connection.hpp"
#include "server/connection_registry.hpp"
#include "server/shutdown_signal.hpp"

namespace tq {
namespace {

using asio::ip::tcp;
namespace experimental = asio::experimental;

// Long enough that a full descriptor table costs no CPU, short enough that
// service resumes at once when descriptors free up.
constexpr std::chrono::milliseconds RESOURCE_BACKOFF{20};
// Connections closed to make room that may still hold their descriptors
// while the loop accepts more: half the reserve, the other half staying the
// watcher's. A close posted to a worker runs within microseconds, so the
// loop seldom waits for them.
constexpr std::size_t CLOSING_ALLOWANCE = DESCRIPTOR_RESERVE / 2;
constexpr std::chrono::milliseconds CLOSING_BACKOFF{1};

bool is_resource_exhaustion(const asio::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

void spawn_connection(tcp::socket socket, const ConnectionShares& shares) {
    auto executor = socket.get_executor();
    std::shared_ptr<ConnectionSlot> slot = shares.connections->admit(executor);
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor,
                   handle_connection(std::move(socket), shares.nonce, shares.state, shares.watcher,
                                     shares.shutdown, std::move(slot)),
                   asio::detached);
}

}  // namespace

asio::awaitable<void> accept_until_shutdown(tcp::acceptor& listener, WorkerContexts& workers,
                                            const ConnectionShares& shares) {
    ShutdownSignal& shutdown = *shares.shutdown;
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution signal_first(0.5);
    // The executor is fetched apart: GCC 12 mishandles temporaries in an
    // initializer that suspends.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    ConnectionRegistry& connections = *shares.connections;
    for (;;) {
        // At the bound before an accept, not past it: the one accepted next
        // would otherwise take a descriptor of the watcher's half.
        if (connections.live() >= connections.capacity() + CLOSING_ALLOWANCE) {
            pause.expires_after(CLOSING_BACKOFF);
            // A raise meanwhile stays stored and ends the next pass.
            co_await pause.async_wait(experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        auto [order, signal_error, accept_error, socket] =
            co_await experimental::make_parallel_group(
                shutdown.async_wait(experimental::deferred),
                listener.async_accept(workers.next(), experimental::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        const bool signalled = !signal_error;
        const bool accepted = !accept_error;

        if (signalled && accepted) {
            // Both completed before either could be abandoned: pick one, and
            // lose neither. The connection dropped here meets a daemon that
            // is stopping anyway; a permit taken by the loser is put back.
            if (signal_first(random)) co_return;
            spawn_connection(std::move(socket), shares);
            shutdown.raise();
            continue;
        }
        if (signalled) co_return;
        if (accepted) {
            spawn_connection(std::move(socket), shares);
        } else if (is_resource_exhaustion(accept_error)) {
            // A raise meanwhile stays stored and ends the next pass.
            pause.expires_after(RESOURCE_BACKOFF);
            co_await pause.async_wait(experimental::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace tq
