#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tq::protocol {

// Commands, in their declaration order on the wire. Texts are UTF-8;
// repo_root is the client's text unchanged.
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct QueryDirty {
    std::string repo_root;
    friend bool operator==(const QueryDirty&, const QueryDirty&) = default;
};
struct ResetDirty {
    std::string repo_root;
    friend bool operator==(const ResetDirty&, const ResetDirty&) = default;
};
struct PruneClean {
    std::string repo_root;
    std::vector<std::string> clean_paths;
    // A Changes answer's clock: when given, only paths no event touched after
    // it are removed, whatever this connection was answered before.
    std::optional<std::string> clock = std::nullopt;
    friend bool operator==(const PruneClean&, const PruneClean&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

// `since` is the clock of an earlier Changes answer, or empty for none.
struct QueryChanges {
    std::string repo_root;
    std::string since;
    friend bool operator==(const QueryChanges&, const QueryChanges&) = default;
};

using DaemonCommand = std::variant<Ping, QueryDirty, ResetDirty, PruneClean, Shutdown, QueryChanges>;

struct IpcEnvelope {
    std::string nonce;
    DaemonCommand command;
    friend bool operator==(const IpcEnvelope&, const IpcEnvelope&) = default;
};

// Responses, in their declaration order on the wire.
struct Pong {
    std::uint32_t pid = 0;
    std::uint64_t watched_repos = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct WarmingUp {
    friend bool operator==(const WarmingUp&, const WarmingUp&) = default;
};
struct DirtyPaths {
    std::vector<std::string> paths;
    friend bool operator==(const DirtyPaths&, const DirtyPaths&) = default;
};
// A DirtyPaths answer whose list is encoded already: `list` is the compact
// JSON array, which the daemon builds once per state of a root's dirty set
// and shares, never changed, among the answers until the set changes. It
// reaches the wire exactly as DirtyPaths with the same paths would.
struct EncodedDirtyPaths {
    std::shared_ptr<const std::string> list;
    friend bool operator==(const EncodedDirtyPaths& a, const EncodedDirtyPaths& b) { return *a.list == *b.list; }
};
struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// The paths touched after the request's `since`, as of `clock`; when `fresh`,
// the daemon cannot tell, `paths` is empty and every path may have changed.
struct Changes {
    std::string clock;
    bool fresh = false;
    std::vector<std::string> paths;
    friend bool operator==(const Changes&, const Changes&) = default;
};

using DaemonResponse = std::variant<Pong, WarmingUp, DirtyPaths, EncodedDirtyPaths, Ack, Error, Changes>;

}  // namespace tq::protocol
