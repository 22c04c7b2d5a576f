#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/endpoint_file.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::client {

// Long enough for a first query, which registers a watch on a whole tree.
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{30'000};

// The daemon ends a connection after REQUEST_READ_LIMIT request bytes in
// all, and when a line takes longer than REQUEST_IDLE_TIMEOUT to arrive. The
// client opens a fresh connection before it would run into either.
inline constexpr std::size_t DAEMON_CONNECTION_BYTE_LIMIT = protocol::REQUEST_READ_LIMIT;
inline constexpr std::chrono::milliseconds IDLE_RECONNECT_AFTER = protocol::REQUEST_IDLE_TIMEOUT / 2;

// Paths per PruneClean line are bounded by their raw bytes; even if every
// byte needed a six-byte escape the line would stay under the byte limit.
inline constexpr std::size_t PRUNE_BATCH_BYTES = 128 * 1024;

// What QueryDirty answers when it succeeds.
using QueryAnswer = std::variant<protocol::WarmingUp, protocol::DirtyPaths>;

// One connection to a running daemon, carrying any number of requests in
// order. Every failure is an Error value: no daemon, a stale discovery file,
// a refused or timed-out connection, a response the daemon did not send in
// its own forms, and an Error response, whose text becomes the message.
// After a transport failure the next request connects again.
class Client {
public:
    // Finds the daemon through the discovery file in `state_directory`.
    static Result<Client> connect_state_dir(NativeStringView state_directory,
                                            std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT);

    // Finds the daemon through the discovery file at `endpoint_file`. The
    // file is stale when its process is gone or its port refuses.
    static Result<Client> connect_endpoint_file(NativeStringView endpoint_file,
                                                std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT);

    // Connects to an explicit address ("127.0.0.1:49731", "[::1]:49731")
    // with an explicit nonce; no discovery file is read.
    static Result<Client> connect(std::string_view addr, std::string nonce,
                                  std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends `line` (without terminator) and one LF as they are, and returns
    // the next response line without its LF.
    Result<std::string> send_raw(std::string_view line);

    // Sends the canonical line for `command` and decodes the answer; an Error
    // response is a value here, not a failure.
    Result<protocol::DaemonResponse> request(const protocol::DaemonCommand& command);

    Result<protocol::Pong> ping();
    Result<QueryAnswer> query_dirty(std::string_view repo_root);
    Result<void> reset_dirty(std::string_view repo_root);
    // The paths touched after `since`, a clock of an earlier answer or empty.
    Result<protocol::Changes> query_changes(std::string_view repo_root, std::string_view since);
    // Sends as many lines as the paths need (PRUNE_BATCH_BYTES each). With
    // the clock of the Changes answer the paths were taken from, the daemon
    // keeps every path touched after it, whichever connection asked.
    Result<void> prune_clean(std::string_view repo_root, const std::vector<std::string>& clean_paths,
                             const std::optional<std::string>& clock = std::nullopt);
    Result<void> shutdown();

    // The last response line received, without its LF.
    const std::string& last_response_line() const;
    // The daemon's record: from the discovery file, or the explicit address
    // and nonce with pid 0.
    const EndpointRecord& endpoint() const;
    // The discovery file this client was found through, if any.
    const std::optional<NativeString>& endpoint_file() const;

private:
    struct Connection;
    explicit Client(std::unique_ptr<Connection> connection);
    Result<void> expect_ack(const protocol::DaemonCommand& command, std::string_view name);

    std::unique_ptr<Connection> connection_;
};

}  // namespace tq::client
