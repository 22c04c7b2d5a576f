/*
 * Takes one request line through decoding, the nonce check and a dispatch on the command's type,
 * returning at the first step that settles the answer. Failures up to the nonce check come back as
 * ordinary Error answers, so the connection can go on to its next line.
 */
#include "server/handle_request.hpp"

#include <variant>

#include "protocol/decode.hpp"
#include "protocol/nonce.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/query_changes.hpp"

namespace tq {
namespace {

const char* const MALFORMED_REQUEST = "Malformed IPC JSON";
const char* const WRONG_NONCE = "Invalid daemon authentication nonce";

}  // namespace

asio::awaitable<CommandAnswer> handle_request(std::string_view line, std::string_view nonce, DaemonState& state,
                                              WatcherHandle& watcher, ShutdownSignal& shutdown,
                                              ConnectionSnapshots& snapshots, bool& authenticated) {
    auto envelope = protocol::decode_envelope(line);
    if (!envelope) co_return protocol::Error{MALFORMED_REQUEST};
    // Leaves `authenticated` as it was: a connection that showed the nonce once keeps its standing
    // after a later line with a wrong one.
    if (!nonces_equal(envelope->nonce, nonce)) co_return protocol::Error{WRONG_NONCE};
    authenticated = true;

    // A chain rather than std::visit: the commands that wait for the watcher
    // are awaited here, and a visitor cannot suspend.
    const protocol::DaemonCommand& command = envelope->command;
    // Five types are tested below and the sixth falls through to the shutdown, so a seventh
    // without its own case would raise it too.
    static_assert(std::variant_size_v<protocol::DaemonCommand> == 6, "every command needs its case here");
    if (std::holds_alternative<protocol::Ping>(command)) co_return ping(state);
    if (const auto* query = std::get_if<protocol::QueryDirty>(&command)) {
        co_return co_await query_dirty(*query, state, watcher, snapshots);
    }
    if (const auto* reset = std::get_if<protocol::ResetDirty>(&command)) co_return reset_dirty(*reset, state);
    if (const auto* prune = std::get_if<protocol::PruneClean>(&command)) {
        co_return co_await prune_clean(*prune, state, watcher, snapshots);
    }
    if (const auto* changes = std::get_if<protocol::QueryChanges>(&command)) {
        co_return co_await query_changes(*changes, state, watcher);
    }
    shutdown.raise();
    co_return protocol::Ack{};
}

}  // namespace tq
