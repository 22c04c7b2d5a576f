#include "server/handle_request.hpp"

#include <type_traits>
#include <variant>

#include "protocol/decode.hpp"
#include "protocol/nonce.hpp"
#include "server/shutdown_signal.hpp"

namespace tq {
namespace {

const char* const MALFORMED_REQUEST = "Malformed IPC JSON";
const char* const WRONG_NONCE = "Invalid daemon authentication nonce";

}  // namespace

CommandAnswer handle_request(std::string_view line, std::string_view nonce, DaemonState& state,
                             WatcherHandle& watcher, ShutdownSignal& shutdown, ConnectionSnapshots& snapshots) {
    auto envelope = protocol::decode_envelope(line);
    if (!envelope) return protocol::Error{MALFORMED_REQUEST};
    if (!nonces_equal(envelope->nonce, nonce)) return protocol::Error{WRONG_NONCE};

    return std::visit(
        [&](const auto& command) -> CommandAnswer {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, protocol::Ping>) {
                return ping(state);
            } else if constexpr (std::is_same_v<Command, protocol::QueryDirty>) {
                return query_dirty(command, state, watcher, snapshots);
            } else if constexpr (std::is_same_v<Command, protocol::ResetDirty>) {
                return reset_dirty(command, state);
            } else if constexpr (std::is_same_v<Command, protocol::PruneClean>) {
                return prune_clean(command, state, watcher, snapshots);
            } else {
                static_assert(std::is_same_v<Command, protocol::Shutdown>);
                shutdown.raise();
                return protocol::Ack{};
            }
        },
        envelope->command);
}

}  // namespace tq
