#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "line_stream.hpp"

namespace tq::bench {

// What one "which paths changed?" answer said, in either server's terms.
struct ChangeAnswer {
    bool understood = false;
    // The server can no longer list the changes (our WarmingUp, a fresh
    // instance from Watchman): the client must rescan.
    bool must_rescan = false;
    std::vector<std::string> paths;  // relative to the root
};

// How a driver asks a server for the paths changed since a starting point:
// our daemon (ResetDirty, then QueryDirty) or Watchman (clock, then query
// since that clock).
class ChangeProtocol {
public:
    virtual ~ChangeProtocol() = default;
    // Sets the starting point: later queries list what changed after it.
    virtual bool start(LineStream& stream) = 0;
    virtual const std::string& query_line() const = 0;
    virtual ChangeAnswer parse(const std::string& response) const = 0;
};

// --protocol tq --nonce N --root DIR, or --protocol watchman --root DIR.
std::unique_ptr<ChangeProtocol> make_change_protocol(const Arguments& args);

// Sends the query and parses its answer; nothing when the connection failed.
std::optional<ChangeAnswer> query_changes(LineStream& stream, const ChangeProtocol& protocol);

}  // namespace tq::bench
