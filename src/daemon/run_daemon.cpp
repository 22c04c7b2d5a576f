#include "daemon/run_daemon.hpp"

#include <memory>
#include <string>
#include <utility>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/this_coro.hpp"
#include "daemon/forget_settings.hpp"
#include "daemon/watcher_failure_seam.hpp"
#include "daemon/watcher_restarts.hpp"
#include "server/accept_loop.hpp"
#include "server/connection_registry.hpp"
#include "server/forget_roots_when_due.hpp"
#include "discovery/endpoint_file.hpp"
#include "protocol/nonce.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/watcher_handle.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "discovery/socket_address.hpp"
#include "tracking/change_clock.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

namespace {

constexpr std::string_view LOOPBACK_REQUIRED = "TQ daemon IPC requires a loopback address";
constexpr std::string_view WATCHER_FAILED = "Failed to initialize OS filesystem watcher";
constexpr int LISTEN_BACKLOG = 128;

// 127.0.0.0/8, or exactly ::1 whatever its scope. An IPv4-mapped address
// is refused even when it maps a loopback address.
bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    asio::ip::address_v6::bytes_type loopback{};
    loopback.back() = 1;
    return bytes == loopback;
}

Error os_error_value(const asio::error_code& error) { return platform::os_error(error.value()); }

// Opens, binds and listens by hand: the acceptor constructor that takes an
// endpoint switches address reuse on, which on Windows lets a second socket
// take over a port that is still in use, and on Linux binds over connections
// of an earlier process still in TIME_WAIT.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                              const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor listener(executor);
    asio::error_code error;
    listener.open(endpoint.protocol(), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(LISTEN_BACKLOG, error);
    if (error) return os_error_value(error);
    return listener;
}

}  // namespace

asio::awaitable<Result<void>> run_daemon(DaemonCli cli, WorkerContexts& workers,
                                         std::optional<std::size_t> descriptor_limit) {
    // Loopback test, before anything is bound.
    if (!is_loopback_address(cli.listen.address())) co_return Error(std::string(LOOPBACK_REQUIRED));
    auto forget_bounds = forget_bounds_from_environment();
    if (!forget_bounds) co_return std::move(forget_bounds).error();

    auto listener = bind_listener(co_await asio::this_coro::executor, cli.listen);
    if (!listener) co_return std::move(listener).error();

    // Bound address: the real port when port 0 was asked for.
    asio::error_code error;
    asio::ip::tcp::endpoint bound = listener->local_endpoint(error);
    if (error) co_return os_error_value(error);

    auto nonce = generate_nonce();
    if (!nonce) co_return std::move(nonce).error();
    std::uint32_t pid = platform::current_process_id();

    // Publish, so the file exists before anything else is set up.
    EndpointRecord record{format_socket_address(bound), *nonce, pid};
    if (auto published = write_endpoint(record); !published) co_return published;

    // State, with a second share for the watchers' callbacks.
    auto start_id = generate_start_id();
    if (!start_id) co_return std::move(start_id).error();
    auto state = std::make_shared<DaemonState>(std::move(*start_id));

    // Watcher, and a new one whenever its thread ends with an error.
    // Nothing is watched until a root is first queried. (The executor is
    // fetched apart: GCC 12 mishandles temporaries in an initializer that
    // suspends.)
    asio::any_io_executor main_executor = co_await asio::this_coro::executor;
    auto restarts = std::make_shared<WatcherRestarts>(main_executor, state, watcher_maker_from_environment());
    auto watcher = restarts->start();
    if (!watcher) co_return std::move(watcher).error().context(std::string(WATCHER_FAILED));

    // Signal and connections, then serve. Everything but the connections
    // holds its descriptors by now. A count that cannot be had leaves the
    // reserve alone to keep the watcher's.
    const std::size_t capacity =
        connection_capacity(descriptor_limit, platform::open_descriptor_count().value_or(0));
    ConnectionShares shares{*nonce, std::move(state), std::move(*watcher),
                            std::make_shared<ShutdownSignal>(main_executor),
                            std::make_shared<ConnectionRegistry>(capacity)};
    auto forget_timer = std::make_shared<ForgetTimer>(main_executor);
    asio::co_spawn(main_executor, forget_roots_when_due(forget_timer, *forget_bounds, shares.state, shares.watcher),
                   asio::detached);
    co_await accept_until_shutdown(*listener, workers, shares);
    forget_timer->stop();
    restarts->stop();

    // Stop: unpublish, then let go of everything, the listener last; tasks
    // still running keep their own shares until the runtime drops them. The
    // watcher's thread ends now, while the workers' contexts that its
    // completions are posted to still exist: tasks waiting for it resume
    // with failure.
    remove_endpoint(*nonce);
    shares.watcher->stop();
    shares.connections.reset();
    shares.shutdown.reset();
    shares.watcher.reset();
    shares.state.reset();
    listener->close(error);
    co_return Result<void>();
}

}  // namespace tq
