#include "daemon/run_daemon.hpp"

#include <string>

#include "asio/ip/tcp.hpp"
#include "asio/redirect_error.hpp"
#include "asio/this_coro.hpp"
#include "asio/use_awaitable.hpp"
#include "daemon/endpoint_file.hpp"
#include "daemon/nonce.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "socket_address.hpp"

namespace tq {

namespace {

constexpr std::string_view LOOPBACK_REQUIRED = "TQ daemon IPC requires a loopback address";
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

// Stand-in for the serving loop: keeps the daemon reachable by accepting
// every connection and closing it at once.
asio::awaitable<void> accept_and_close(asio::ip::tcp::acceptor& listener) {
    asio::error_code ignored;
    for (;;) co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<Result<void>> run_daemon(DaemonCli cli, asio::io_context& workers) {
    (void)workers;

    // Loopback test, before anything is bound.
    if (!is_loopback_address(cli.listen.address())) co_return Error(std::string(LOOPBACK_REQUIRED));

    // Bind.
    auto listener = bind_listener(co_await asio::this_coro::executor, cli.listen);
    if (!listener) co_return std::move(listener).error();

    // Bound address: the real port when port 0 was asked for.
    asio::error_code error;
    asio::ip::tcp::endpoint bound = listener->local_endpoint(error);
    if (error) co_return os_error_value(error);

    // Nonce and process id.
    auto nonce = generate_nonce();
    if (!nonce) co_return std::move(nonce).error();
    std::uint32_t pid = platform::current_process_id();

    // Publish, so the file exists before anything else is set up.
    EndpointRecord record{format_socket_address(bound), *nonce, pid};
    if (auto published = write_endpoint(record); !published) co_return published;

    co_await accept_and_close(*listener);
    co_return Result<void>();
}

}  // namespace tq
