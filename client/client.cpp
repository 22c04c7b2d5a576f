/*
 * Talks to the daemon over one TCP connection, giving a blocking call with a timeout on top of
 * asynchronous operations. A Client comes from a discovery file or from an explicit address and
 * nonce, and its connection is opened before it is handed out. The typed calls go through
 * request(), which encodes the command with the nonce, lets Connection::exchange() swap one
 * request for one line, and parses that line. exchange() reopens the socket when it is closed,
 * idle too long or near the byte limit, so callers see one lasting client.
 */
#include "client.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/read_until.hpp"
#include "asio/write.hpp"
#include "discovery.hpp"
#include "platform/process_control.hpp"
#include "request_line.hpp"
#include "response.hpp"

namespace tq::client {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds are shown as such: 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

// The socket and its private I/O context. Each operation runs the context
// until it completes or its deadline passes; a late operation is cancelled by
// closing the socket, so a response that arrives afterwards can never be
// taken for the answer to a later request.
struct Client::Connection {
    EndpointRecord record;
    // Empty when the client was made from an address instead of a discovery file.
    std::optional<NativeString> endpoint_file;
    asio::ip::tcp::endpoint address;
    std::chrono::milliseconds timeout;
    asio::io_context io;
    // Declared after io, because it is built on that context and must be destroyed before it.
    asio::ip::tcp::socket socket{io};
    // Bytes read but not yet handed out; a read may bring more than one line.
    std::string received;
    // Counts for the current socket only; open() sets it back to 0.
    std::size_t bytes_sent = 0;
    Clock::time_point last_exchange;
    // Kept so that the typed calls can quote the raw line when an answer does not fit. A failed
    // exchange leaves the previous line in place.
    std::string last_response;

    Connection(EndpointRecord record, std::optional<NativeString> endpoint_file,
               asio::ip::tcp::endpoint address, std::chrono::milliseconds timeout)
        : record(std::move(record)),
          endpoint_file(std::move(endpoint_file)),
          address(address),
          timeout(timeout) {}

    template <class Start>
    std::error_code run_until(Clock::time_point deadline, Start start) {
        std::optional<std::error_code> outcome;
        // The handler takes extra arguments of any kind, since a connect reports only an error
        // while a write also reports a byte count.
        start([&outcome](std::error_code error, auto&&...) { outcome = error; });
        // A context that has run out of work stays stopped, and without a restart the next run
        // would return at once.
        io.restart();
        io.run_until(deadline);
        if (outcome) return *outcome;
        std::error_code ignored;
        socket.close(ignored);
        io.restart();
        // The handler refers to the local outcome, so the cancelled operation must finish before
        // this function returns. What it reports is dropped in favour of timed_out.
        io.run();
        return asio::error::timed_out;
    }

    std::error_code open() {
        std::error_code ignored;
        socket.close(ignored);
        // Bytes left from the old connection would otherwise be read as the first answer on the
        // new one.
        received.clear();
        bytes_sent = 0;
        std::error_code error = run_until(Clock::now() + timeout, [this](auto handler) {
            socket.async_connect(address, std::move(handler));
        });
        // A failure here is ignored, because the option affects only latency.
        if (!error) socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        last_exchange = Clock::now();
        return error;
    }

    Error connect_error(std::error_code error) const {
        if (error == asio::error::timed_out)
            return Error("timed out after " + describe(timeout) + " connecting to the daemon at " + record.addr);
        if (error == asio::error::connection_refused)
            return Error("the daemon at " + record.addr + " refuses connections");
        return Error("cannot connect to the daemon at " + record.addr + ": " + error.message());
    }

    Error exchange_error(std::error_code error) const {
        if (error == asio::error::timed_out)
            return Error("timed out after " + describe(timeout) + " waiting for the daemon at " + record.addr +
                         " to answer");
        if (error == asio::error::eof)
            return Error("the daemon at " + record.addr + " closed the connection without answering");
        return Error("lost the connection to the daemon at " + record.addr + ": " + error.message());
    }

    // Sends complete request lines and reads one response line.
    Result<std::string> exchange(std::string_view bytes) {
        // Such a request would not fit even on a new connection, so it is refused before the
        // socket is touched.
        if (bytes.size() > DAEMON_CONNECTION_BYTE_LIMIT)
            return Error("a request of " + std::to_string(bytes.size()) + " bytes is over the daemon's limit of " +
                         std::to_string(DAEMON_CONNECTION_BYTE_LIMIT) + " bytes per connection");
        // Both tests come before anything is sent, so a reconnect never repeats a request. With 10
        // bytes of the limit left, a request of 10 still uses the old socket and one of 11 opens a
        // new one.
        bool is_worn_out = bytes_sent + bytes.size() > DAEMON_CONNECTION_BYTE_LIMIT ||
                           Clock::now() - last_exchange > IDLE_RECONNECT_AFTER;
        if (!socket.is_open() || is_worn_out)
            if (std::error_code error = open()) return connect_error(error);

        // Writing and reading share this deadline. A reconnect above has a timeout of its own, so
        // one call can take about twice the timeout.
        Clock::time_point deadline = Clock::now() + timeout;
        bytes_sent += bytes.size();
        std::size_t line_length = 0;
        std::error_code error = run_until(deadline, [&](auto handler) {
            asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
        });
        if (!error)
            error = run_until(deadline, [&](auto handler) {
                // The length covers everything up to and including the LF, while received may hold
                // more after it. The handler that run_until passes in keeps only the error, so
                // this wrapper stores the length first.
                asio::async_read_until(socket, asio::dynamic_buffer(received), '\n',
                                       [&line_length, handler = std::move(handler)](std::error_code e,
                                                                                    std::size_t n) mutable {
                                           line_length = n;
                                           handler(e);
                                       });
            });
        if (error) {
            std::error_code ignored;
            // The next exchange finds the socket closed and opens a new one; the failed request
            // itself is not sent again.
            socket.close(ignored);
            return exchange_error(error);
        }
        // On success the length is at least 1, as it includes the LF: "Ack" with its quotes and LF
        // has length 6 and leaves 5 bytes.
        last_response.assign(received, 0, line_length - 1);
        received.erase(0, line_length);
        last_exchange = Clock::now();
        return last_response;
    }
};

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The move operations and the destructor are defined here, where Connection is complete, because
// unique_ptr needs the full type to delete it. A moved-from client has no connection and must not
// be used for calls.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect_state_dir(NativeStringView state_directory, std::chrono::milliseconds timeout) {
    return connect_endpoint_file(join_native_path(state_directory, native_from_utf8(ENDPOINT_FILE_NAME)), timeout);
}

Result<Client> Client::connect_endpoint_file(NativeStringView endpoint_file, std::chrono::milliseconds timeout) {
    Result<EndpointRecord> record = read_endpoint_file(endpoint_file);
    if (!record) return std::move(record).error();
    // The lossy text serves messages only; the connection keeps the native path.
    std::string shown = native_to_utf8_lossy(endpoint_file);
    Result<asio::ip::tcp::endpoint> address = parse_daemon_address(record->addr);
    if (!address) return std::move(address).error().context("cannot use the discovery file " + shown);

    std::string stale = "stale discovery file " + shown + ": ";
    std::string left_behind = "; the file was left by a daemon that stopped without shutting down";
    // Checked before connecting, so a record whose process has ended fails without waiting on the
    // network. A process id can be reused, so a refused connection below is reported as stale as
    // well.
    if (!platform::is_process_alive(record->pid))
        return Error(stale + "process " + std::to_string(record->pid) + " is gone" + left_behind);
    auto connection =
        std::make_unique<Connection>(std::move(*record), NativeString(endpoint_file), *address, timeout);
    if (std::error_code error = connection->open()) {
        if (error == asio::error::connection_refused)
            return Error(stale + "nothing accepts connections at " + connection->record.addr + left_behind);
        // The record was moved into the connection, so the message is built there. Other failures,
        // such as a timeout, do not prove the file stale.
        return connection->connect_error(error);
    }
    return Client(std::move(connection));
}

Result<Client> Client::connect(std::string_view addr, std::string nonce, std::chrono::milliseconds timeout) {
    Result<asio::ip::tcp::endpoint> address = parse_daemon_address(addr);
    if (!address) return std::move(address).error();
    // With no discovery file there is no process to check, so the attempt to connect is the only
    // test.
    auto connection = std::make_unique<Connection>(EndpointRecord{std::string(addr), std::move(nonce), 0},
                                                   std::nullopt, *address, timeout);
    if (std::error_code error = connection->open()) return connection->connect_error(error);
    return Client(std::move(connection));
}

// The line must come without its LF. It goes out as given, with no nonce put in, and the answer
// comes back unparsed.
Result<std::string> Client::send_raw(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    return connection_->exchange(bytes);
}

// Fails when encoding, the exchange or parsing fails. An Error response from the daemon still
// counts as a value here; the typed calls turn it into an error through answer_error().
Result<protocol::DaemonResponse> Client::request(const protocol::DaemonCommand& command) {
    Result<std::string> line = request_line(connection_->record.nonce, command);
    if (!line) return std::move(line).error();
    Result<std::string> answer = connection_->exchange(*line);
    if (!answer) return std::move(answer).error();
    return parse_response(*answer);
}

namespace {

// The daemon's Error response as an error value, or the complaint that the
// answer does not fit the request.
Error answer_error(const protocol::DaemonResponse& response, std::string_view request_name, const std::string& line) {
    if (const auto* error = std::get_if<protocol::Error>(&response)) return Error(error->message);
    return Error("unexpected answer to " + std::string(request_name) + ": " + line);
}

}  // namespace

Result<protocol::Pong> Client::ping() {
    Result<protocol::DaemonResponse> response = request(protocol::Ping{});
    if (!response) return std::move(response).error();
    if (auto* pong = std::get_if<protocol::Pong>(&*response)) return *pong;
    return answer_error(*response, "Ping", last_response_line());
}

Result<QueryAnswer> Client::query_dirty(std::string_view repo_root) {
    Result<protocol::DaemonResponse> response = request(protocol::QueryDirty{std::string(repo_root)});
    if (!response) return std::move(response).error();
    // Warming up is a valid answer that the caller must handle, not an error.
    if (std::holds_alternative<protocol::WarmingUp>(*response)) return QueryAnswer(protocol::WarmingUp{});
    if (auto* dirty = std::get_if<protocol::DirtyPaths>(&*response)) return QueryAnswer(std::move(*dirty));
    return answer_error(*response, "QueryDirty", last_response_line());
}

Result<protocol::Changes> Client::query_changes(std::string_view repo_root, std::string_view since) {
    Result<protocol::DaemonResponse> response =
        request(protocol::QueryChanges{std::string(repo_root), std::string(since)});
    if (!response) return std::move(response).error();
    if (auto* changes = std::get_if<protocol::Changes>(&*response)) return std::move(*changes);
    return answer_error(*response, "QueryChanges", last_response_line());
}

// Shared by the commands whose only good answer is Ack; the name serves just the error text.
Result<void> Client::expect_ack(const protocol::DaemonCommand& command, std::string_view name) {
    Result<protocol::DaemonResponse> response = request(command);
    if (!response) return std::move(response).error();
    if (std::holds_alternative<protocol::Ack>(*response)) return {};
    return answer_error(*response, name, last_response_line());
}

Result<void> Client::reset_dirty(std::string_view repo_root) {
    return expect_ack(protocol::ResetDirty{std::string(repo_root)}, "ResetDirty");
}

Result<void> Client::prune_clean(std::string_view repo_root, const std::vector<std::string>& clean_paths,
                                 const std::optional<std::string>& clock) {
    // Each path also takes its two quotes and a comma.
    constexpr std::size_t PATH_FRAMING_BYTES = 3;
    std::size_t next = 0;
    // The body runs at least once, so an empty list still sends one request.
    do {
        protocol::PruneClean batch{std::string(repo_root), {}, clock};
        std::size_t batch_bytes = 0;
        while (next < clean_paths.size()) {
            std::size_t path_bytes = clean_paths[next].size() + PATH_FRAMING_BYTES;
            // A batch takes its first path whatever its size; otherwise a path over the limit
            // would never be sent and the loop would not end. If the limit were 20, paths of 10, 5
            // and 8 bytes would count as 13, 8 and 11: the first goes alone, since 21 is too much,
            // and the other two share a batch of 19.
            if (!batch.clean_paths.empty() && batch_bytes + path_bytes > PRUNE_BATCH_BYTES) break;
            batch_bytes += path_bytes;
            batch.clean_paths.push_back(clean_paths[next++]);
        }
        // The first failure stops the work, and batches acknowledged before it are not undone.
        // Each batch carries the same clock.
        if (Result<void> acked = expect_ack(batch, "PruneClean"); !acked) return acked;
    } while (next < clean_paths.size());
    return {};
}

Result<void> Client::shutdown() { return expect_ack(protocol::Shutdown{}, "Shutdown"); }

// The reference shows the newest line: the next successful exchange overwrites the string behind
// it.
const std::string& Client::last_response_line() const { return connection_->last_response; }
const EndpointRecord& Client::endpoint() const { return connection_->record; }
const std::optional<NativeString>& Client::endpoint_file() const { return connection_->endpoint_file; }

}  // namespace tq::client
