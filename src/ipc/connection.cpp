#include "ipc/connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "asio/buffer.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/experimental/deferred.hpp"
#include "asio/experimental/parallel_group.hpp"
#include "asio/steady_timer.hpp"
#include "asio/use_awaitable.hpp"
#include "asio/write.hpp"
#include "daemon/shutdown_signal.hpp"
#include "daemon/watcher_handle.hpp"
#include "ipc/encode.hpp"
#include "ipc/line_splitter.hpp"
#include "watch/daemon_state.hpp"
#include "watch/handle_request.hpp"

namespace tq::ipc {
namespace {

using asio::ip::tcp;
namespace experimental = asio::experimental;

// Shuts the sending direction down and closes the socket however the task
// ends, including when the runtime drops it at a wait while stopping, so the
// peer always reads end of stream.
class SocketCloser {
public:
    explicit SocketCloser(tcp::socket& socket) : socket_(socket) {}
    ~SocketCloser() {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    tcp::socket& socket_;
};

// Ends a connection whose peer may still be sending (bytes past the budget, a
// line cut off by the deadline). Closing a socket with unread bytes makes the
// OS reset the connection, which throws away responses not yet delivered; so
// the sending side is shut first, and what still arrives is discarded unread
// until the peer closes or CLOSE_LINGER passes.
asio::awaitable<void> close_gracefully(tcp::socket& socket, std::vector<char>& buffer) {
    asio::error_code error;
    socket.shutdown(tcp::socket::shutdown_send, error);
    if (error) co_return;
    asio::steady_timer linger(socket.get_executor());
    linger.expires_after(CLOSE_LINGER);
    for (;;) {
        auto [order, read_error, received, timer_error] =
            co_await experimental::make_parallel_group(
                socket.async_read_some(asio::buffer(buffer), experimental::deferred),
                linger.async_wait(experimental::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (read_error || order[0] == 1) co_return;
    }
}

// The next request line, or nothing when the connection is over: its
// deadline (the timer's expiry) passed, the stream ended, a read failed or the
// line is not UTF-8. A line that is complete when the deadline passes is
// still taken.
asio::awaitable<std::optional<std::string_view>> next_line(tcp::socket& socket, LineSplitter& splitter,
                                                           std::vector<char>& buffer,
                                                           asio::steady_timer& deadline) {
    for (;;) {
        const LineSplitter::Next next = splitter.next();
        if (next.status == LineSplitter::Status::Line) co_return next.line;
        if (next.status != LineSplitter::Status::NeedBytes) co_return std::nullopt;
        if (asio::steady_timer::clock_type::now() >= deadline.expiry()) co_return std::nullopt;

        const std::size_t allowance = std::min(buffer.size(), splitter.remaining_budget());
        // Both results are looked at: a read that completed together with the
        // timer still delivers its bytes.
        auto [order, read_error, received, timer_error] =
            co_await experimental::make_parallel_group(
                socket.async_read_some(asio::buffer(buffer.data(), allowance), experimental::deferred),
                deadline.async_wait(experimental::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (!read_error) {
            splitter.feed(std::string_view(buffer.data(), received));
        } else if (read_error == asio::error::eof) {
            splitter.mark_end_of_stream();
        } else if (read_error != asio::error::operation_aborted) {
            co_return std::nullopt;
        }
    }
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, std::string nonce,
                                        std::shared_ptr<DaemonState> state,
                                        std::shared_ptr<WatcherHandle> watcher,
                                        std::shared_ptr<ShutdownSignal> shutdown) {
    try {
        SocketCloser closer(socket);
        std::vector<char> buffer(READ_BUFFER_CAPACITY);
        LineSplitter splitter(REQUEST_READ_LIMIT);
        asio::steady_timer deadline(socket.get_executor());
        ConnectionSnapshots snapshots;
        for (;;) {
            deadline.expires_after(REQUEST_IDLE_TIMEOUT);
            const std::optional<std::string_view> line = co_await next_line(socket, splitter, buffer, deadline);
            if (!line) break;

            const std::optional<DaemonResponse> response =
                handle_request(*line, nonce, *state, *watcher, *shutdown, snapshots);
            if (!response) break;

            std::string out;
            out.reserve(RESPONSE_BUFFER_CAPACITY);
            encode_response(*response, out);
            out.push_back('\n');
            // The write gives up short when the socket accepts zero bytes.
            auto [write_error, written] = co_await asio::async_write(
                socket, asio::buffer(out), experimental::as_tuple(asio::use_awaitable));
            if (write_error || written != out.size()) co_return;
        }
        co_await close_gracefully(socket, buffer);
    } catch (...) {
        // A connection's failure is its own; the daemon serves on.
    }
}

}  // namespace tq::ipc
