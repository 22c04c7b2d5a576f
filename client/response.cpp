/*
 * Decodes a line of JSON into a DaemonResponse by checking its shape step by step. parse_response
 * hands the document to parse_variant, which chooses a parser by the bare string or by the name of
 * the object's single member. The parsers check a value's type before reading it and return
 * nullopt on a mismatch, which parse_response alone turns into an error.
 */
#include "response.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tq::client {
namespace {

using nlohmann::json;

std::optional<protocol::DaemonResponse> parse_bare_name(const std::string& name) {
    if (name == "WarmingUp") return protocol::WarmingUp{};
    if (name == "Ack") return protocol::Ack{};
    return std::nullopt;
}

// Negative numbers and fractions fail the unsigned test. The bound makes a later narrowing exact:
// a pid of 4294967296 is one above the 32-bit maximum and is refused here, where a cast would turn
// it into 0.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* name, std::uint64_t max) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
    auto value = member->get<std::uint64_t>();
    if (value > max) return std::nullopt;
    return value;
}

// Members beyond these two are ignored, unlike in parse_changes.
std::optional<protocol::DaemonResponse> parse_pong(const json& fields) {
    if (!fields.is_object()) return std::nullopt;
    auto pid = unsigned_member(fields, "pid", std::numeric_limits<std::uint32_t>::max());
    auto watched = unsigned_member(fields, "watched_repos", std::numeric_limits<std::uint64_t>::max());
    if (!pid || !watched) return std::nullopt;
    return protocol::Pong{static_cast<std::uint32_t>(*pid), *watched};
}

// One entry that is not a string rejects the whole list; an empty array is a valid answer with no
// paths.
std::optional<protocol::DaemonResponse> parse_dirty_paths(const json& list) {
    if (!list.is_array()) return std::nullopt;
    protocol::DirtyPaths dirty;
    dirty.paths.reserve(list.size());
    for (const auto& entry : list) {
        if (!entry.is_string()) return std::nullopt;
        dirty.paths.push_back(entry.get<std::string>());
    }
    return dirty;
}

std::optional<protocol::DaemonResponse> parse_changes(const json& fields) {
    // With exactly three members and all three names found below, no unknown member can slip
    // through.
    if (!fields.is_object() || fields.size() != 3) return std::nullopt;
    auto clock = fields.find("clock");
    auto fresh = fields.find("fresh");
    auto paths = fields.find("paths");
    if (clock == fields.end() || !clock->is_string() || fresh == fields.end() || !fresh->is_boolean() ||
        paths == fields.end())
        return std::nullopt;
    auto listed = parse_dirty_paths(*paths);
    if (!listed) return std::nullopt;
    // On success parse_dirty_paths yields the DirtyPaths alternative, so this std::get cannot
    // throw.
    return protocol::Changes{clock->get<std::string>(), fresh->get<bool>(),
                             std::move(std::get<protocol::DirtyPaths>(*listed).paths)};
}

std::optional<protocol::DaemonResponse> parse_variant(const json& document) {
    if (document.is_string()) return parse_bare_name(document.get<std::string>());
    // The size test also guards the begin() below, which an empty object would leave with nothing
    // to refer to.
    if (!document.is_object() || document.size() != 1) return std::nullopt;
    auto member = document.items().begin();
    const std::string& name = member.key();
    const json& value = member.value();
    if (name == "Pong") return parse_pong(value);
    if (name == "DirtyPaths") return parse_dirty_paths(value);
    if (name == "Changes") return parse_changes(value);
    if (name == "Error" && value.is_string()) return protocol::Error{value.get<std::string>()};
    return std::nullopt;
}

}  // namespace

Result<protocol::DaemonResponse> parse_response(std::string_view line) {
    // With exceptions off, malformed JSON comes back as a discarded value, so it ends in the same
    // error as an unknown shape.
    json document = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!document.is_discarded())
        if (auto response = parse_variant(document)) return std::move(*response);
    return Error("unexpected response from the daemon: " + std::string(line));
}

}  // namespace tq::client
