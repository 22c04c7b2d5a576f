#include "server/connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asio/buffer.hpp"
#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/steady_timer.hpp"
#include "asio/use_awaitable.hpp"
#include "server/connection_registry.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/watcher_handle.hpp"
#include "protocol/encode.hpp"
#include "protocol/limits.hpp"
#include "protocol/line_splitter.hpp"
#include "tracking/daemon_state.hpp"
#include "server/handle_request.hpp"

namespace tq {
namespace {

using asio::ip::tcp;
using Clock = asio::steady_timer::clock_type;
namespace experimental = asio::experimental;

// A peer that reads none of its answers for this long is let go, as one that
// sends no line for as long is.
constexpr std::chrono::seconds WRITE_STALL_TIMEOUT = protocol::REQUEST_IDLE_TIMEOUT;

// The connection's socket and the deadline of the read or write it waits
// for, shared by the serving task, its deadline's watchdog and the close the
// registry may post, which run on the socket's context one handler at a time.
class ConnectionIo {
public:
    ConnectionIo(tcp::socket socket, Clock::time_point first_deadline)
        : socket(std::move(socket)), timer_(this->socket.get_executor(), first_deadline), due_(first_deadline) {}

    // Reads and writes from now on give up at `deadline`. A later deadline
    // leaves the timer alone: the watchdog wakes at the earlier expiry and
    // re-arms. An earlier one re-arms it, which wakes the watchdog to wait
    // anew.
    void set_deadline(Clock::time_point deadline) {
        due_ = deadline;
        if (deadline < timer_.expiry()) timer_.expires_at(deadline);
    }
    void clear_deadline() { due_ = Clock::time_point::max(); }
    bool deadline_passed() const { return Clock::now() >= due_; }

    // Cancels the pending read or write whenever the deadline it woke for is
    // still the current one; ends once the connection is over.
    static asio::awaitable<void> watch_deadline(std::shared_ptr<ConnectionIo> io) {
        for (;;) {
            co_await io->timer_.async_wait(experimental::as_tuple(asio::use_awaitable));
            if (io->over_) {
                // Asio leaves its timerfd armed for a cancelled wait, so the
                // thread would wake once more, up to REQUEST_IDLE_TIMEOUT
                // after the close. A wait that has already expired makes it
                // set the timerfd afresh, for the next real expiry.
                io->timer_.expires_after(Clock::duration::zero());
                co_await io->timer_.async_wait(experimental::as_tuple(asio::use_awaitable));
                co_return;
            }
            const Clock::time_point now = Clock::now();
            // Re-armed for an earlier deadline, which has not come yet.
            if (io->timer_.expiry() > now) continue;
            const bool late = now >= io->due_;
            if (late) io->socket.cancel();
            // A late read ends the connection, unless a line had come in
            // time: the next line's deadline then re-arms the timer.
            io->timer_.expires_at(late ? Clock::time_point::max() : io->due_);
        }
    }

    // Ends the connection to make room for a new one: at once, unless its
    // peer showed the nonce and is waiting for an answer, which it then gets
    // first.
    void end_to_make_room() {
        if (!is_authenticated || is_waiting_for_line) {
            close();
        } else {
            must_end = true;
        }
    }

    // Shuts the sending direction down and closes the socket, so the peer
    // reads end of stream, and lets the watchdog go.
    void close() {
        over_ = true;
        timer_.cancel();
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    // Whether the peer has closed the connection, told without waiting: its
    // FIN reads as the end of the stream, its reset as an error. A peer that
    // only shut its sending side down looks the same, though it may still
    // read: taking it for gone costs it one more WarmingUp, which is safe.
    // Bytes of a request not yet read hide a FIN behind them.
    bool is_peer_gone() {
        if (peer_closed) return true;
        char byte = 0;
        asio::error_code error;
        socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        return error && error != asio::error::would_block;
    }

    tcp::socket socket;
    // A read saw the end of the stream: the peer sends nothing more.
    bool peer_closed = false;
    bool is_authenticated = false;
    bool is_waiting_for_line = false;
    // Closed to make room once the answer under way is written.
    bool must_end = false;

private:
    asio::steady_timer timer_;
    Clock::time_point due_;
    bool over_ = false;
};

// Closes the connection however the task ends, including when the runtime
// drops it at a wait while stopping.
class ConnectionCloser {
public:
    explicit ConnectionCloser(ConnectionIo& io) : io_(io) {}
    ~ConnectionCloser() { io_.close(); }
    ConnectionCloser(const ConnectionCloser&) = delete;
    ConnectionCloser& operator=(const ConnectionCloser&) = delete;

private:
    ConnectionIo& io_;
};

// Ends a connection whose peer may still be sending (bytes past the budget, a
// line cut off by the deadline). Closing a socket with unread bytes makes the
// OS reset the connection, which throws away responses not yet delivered; so
// the sending side is shut first, and what still arrives is discarded unread
// until the peer closes or CLOSE_LINGER passes. A peer that already closed
// has nothing left to send, and the socket is closed at once.
asio::awaitable<void> close_gracefully(ConnectionIo& io, std::vector<char>& buffer) {
    if (io.peer_closed) co_return;
    asio::error_code error;
    io.socket.shutdown(tcp::socket::shutdown_send, error);
    if (error) co_return;
    io.set_deadline(Clock::now() + CLOSE_LINGER);
    for (;;) {
        auto [read_error, received] =
            co_await io.socket.async_read_some(asio::buffer(buffer), experimental::as_tuple(asio::use_awaitable));
        if (read_error || io.deadline_passed()) co_return;
    }
}

// The next request line, or nothing when the connection is over: its
// deadline passed, the stream ended, a read failed or the line is not UTF-8.
// A line that is complete when the deadline passes is still taken.
asio::awaitable<std::optional<std::string_view>> next_line(ConnectionIo& io, protocol::LineSplitter& splitter,
                                                           std::vector<char>& buffer) {
    for (;;) {
        const protocol::LineSplitter::Next next = splitter.next();
        if (next.status == protocol::LineSplitter::Status::Line) co_return next.line;
        if (next.status != protocol::LineSplitter::Status::NeedBytes) co_return std::nullopt;
        if (io.deadline_passed()) co_return std::nullopt;

        const std::size_t allowance = std::min(buffer.size(), splitter.remaining_budget());
        // The watchdog cancels the read at the deadline; a read that had
        // completed by then still delivers its bytes.
        auto [read_error, received] = co_await io.socket.async_read_some(
            asio::buffer(buffer.data(), allowance), experimental::as_tuple(asio::use_awaitable));
        if (!read_error) {
            splitter.feed(std::string_view(buffer.data(), received));
        } else if (read_error == asio::error::eof) {
            io.peer_closed = true;
            splitter.mark_end_of_stream();
        } else if (read_error != asio::error::operation_aborted) {
            co_return std::nullopt;
        }
    }
}

// Writes one answer whole; false when the connection is over: a write
// failed, the socket accepted zero bytes, or no byte could be written for
// WRITE_STALL_TIMEOUT, which a peer that stopped reading reaches once the
// socket's buffers are full. Each write that makes progress restarts the
// bound, so a large answer to a slow reader is still delivered.
asio::awaitable<bool> write_answer(ConnectionIo& io, std::string_view out) {
    // Most answers fit in the socket's buffer at once. Written here, on the
    // non-blocking socket, they spare the task a trip through the context's
    // queue, which cost the worker one more epoll_wait each; a full buffer
    // only makes this write short, and the rest waits below.
    asio::error_code error;
    out.remove_prefix(io.socket.write_some(asio::buffer(out.data(), out.size()), error));
    if (error && error != asio::error::would_block) co_return false;
    while (!out.empty()) {
        io.set_deadline(Clock::now() + WRITE_STALL_TIMEOUT);
        // The watchdog cancels the write at the deadline.
        auto [write_error, written] = co_await io.socket.async_write_some(
            asio::buffer(out.data(), out.size()), experimental::as_tuple(asio::use_awaitable));
        if (write_error || written == 0) co_return false;
        out.remove_prefix(written);
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, std::string nonce,
                                        std::shared_ptr<DaemonState> state,
                                        std::shared_ptr<WatcherHandle> watcher,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<ConnectionSlot> slot) {
    try {
        auto io = std::make_shared<ConnectionIo>(std::move(socket), Clock::now() + protocol::REQUEST_IDLE_TIMEOUT);
        ConnectionCloser closer(*io);
        // Closed to make room before the task began.
        if (slot->is_closed()) co_return;
        // A pending read or write then fails, and the task ends.
        slot->on_close([weak_io = std::weak_ptr<ConnectionIo>(io)] {
            if (auto io = weak_io.lock()) io->end_to_make_room();
        });
        // Synchronous writes must never block the worker.
        asio::error_code blocking_error;
        io->socket.non_blocking(true, blocking_error);
        if (blocking_error) co_return;
        asio::co_spawn(io->socket.get_executor(), ConnectionIo::watch_deadline(io), asio::detached);
        std::vector<char> buffer(READ_BUFFER_CAPACITY);
        protocol::LineSplitter splitter(protocol::REQUEST_READ_LIMIT);
        ConnectionSnapshots snapshots;
        // Each answer is encoded into the same buffer, as each line is read
        // into the same one; a buffer grown for a long list is let go once
        // that answer is written.
        std::string out;
        for (;;) {
            io->set_deadline(Clock::now() + protocol::REQUEST_IDLE_TIMEOUT);
            io->is_waiting_for_line = true;
            const std::optional<std::string_view> line = co_await next_line(*io, splitter, buffer);
            io->is_waiting_for_line = false;
            if (!line) break;
            io->clear_deadline();

            const bool was_authenticated = io->is_authenticated;
            const std::optional<protocol::DaemonResponse> response =
                co_await handle_request(*line, nonce, *state, *watcher, *shutdown, snapshots, io->is_authenticated);
            if (io->is_authenticated && !was_authenticated) slot->authenticate();
            if (!response) break;

            out.clear();
            if (out.capacity() > READ_BUFFER_CAPACITY) out.shrink_to_fit();
            out.reserve(RESPONSE_BUFFER_CAPACITY);
            protocol::encode_response(*response, out);
            out.push_back('\n');
            // A WarmingUp that reaches nobody must not use the root's flag
            // up. Whether the peer is gone is asked before the write: after
            // it, a peer that read the answer and closed looks the same. An
            // answer written into the buffers of a peer that closes later
            // cannot be told from one it read.
            const bool is_warming_up = std::holds_alternative<protocol::WarmingUp>(*response);
            const bool was_peer_gone = is_warming_up && io->is_peer_gone();
            const bool is_written = co_await write_answer(*io, out);
            if (is_warming_up && (was_peer_gone || !is_written)) flag_undelivered_warming_up(*state, snapshots);
            if (!is_written || io->must_end) co_return;
        }
        co_await close_gracefully(*io, buffer);
    } catch (...) {
        // A connection's failure is its own; the daemon serves on.
    }
}

}  // namespace tq
