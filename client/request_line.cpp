/*
 * Builds the JSON text of a request by hand, so that the order of its members is fixed by the
 * code. request_line first passes the nonce and the command's texts through the UTF-8 checks, then
 * lets CommandWriter append the command to the same string the nonce went into. The checks have to
 * come first, because the writer would replace bad bytes instead of reporting them.
 */
#include "request_line.hpp"

#include <nlohmann/json.hpp>

#include "text/unicode.hpp"

namespace tq::client {
namespace {

// Appends `text` as a JSON string. Only ever given valid UTF-8, so nlohmann's
// replacement handler never fires; it is chosen because it cannot throw.
void append_string(std::string& out, std::string_view text) {
    // The indent of -1 gives compact output, and the false leaves non-ASCII characters as plain
    // UTF-8. A line feed inside the text is escaped, so it cannot end the request line early.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> check_text(std::string_view what, std::string_view text) {
    if (is_valid_utf8(text)) return {};
    return Error(std::string(what) + " is not valid UTF-8: " + utf8_lossy(text));
}

// Visitor that appends to the caller's string through a reference, so it must not outlive that
// string.
struct CommandWriter {
    std::string& out;

    void operator()(const protocol::Ping&) { out += "\"Ping\""; }
    void operator()(const protocol::Shutdown&) { out += "\"Shutdown\""; }
    void operator()(const protocol::QueryDirty& query) { write_root_only("QueryDirty", query.repo_root); }
    void operator()(const protocol::ResetDirty& reset) { write_root_only("ResetDirty", reset.repo_root); }
    void operator()(const protocol::PruneClean& prune) {
        out += "{\"PruneClean\":{\"repo_root\":";
        append_string(out, prune.repo_root);
        out += ",\"clean_paths\":[";
        for (std::size_t i = 0; i < prune.clean_paths.size(); ++i) {
            if (i > 0) out += ',';
            append_string(out, prune.clean_paths[i]);
        }
        out += ']';
        // An absent clock leaves the member out instead of writing null. Root "/r", path "a" and
        // clock "c" give {"PruneClean":{"repo_root":"/r","clean_paths":["a"],"clock":"c"}}.
        if (prune.clock) {
            out += ",\"clock\":";
            append_string(out, *prune.clock);
        }
        out += "}}";
    }
    void operator()(const protocol::QueryChanges& query) {
        out += "{\"QueryChanges\":{\"repo_root\":";
        append_string(out, query.repo_root);
        out += ",\"since\":";
        append_string(out, query.since);
        out += "}}";
    }

    // The variant name goes out unescaped, so pass plain literals here; the root is escaped.
    void write_root_only(std::string_view variant, std::string_view root) {
        out += "{\"";
        out += variant;
        out += "\":{\"repo_root\":";
        append_string(out, root);
        out += "}}";
    }
};

// Stops at the first bad text. Ping and Shutdown carry no text and fall through to success, as
// would a new command with no branch here, even if it carried text.
Result<void> check_command(const protocol::DaemonCommand& command) {
    if (const auto* prune = std::get_if<protocol::PruneClean>(&command)) {
        if (auto checked = check_text("repository root", prune->repo_root); !checked) return checked;
        for (const auto& path : prune->clean_paths)
            if (auto checked = check_text("path", path); !checked) return checked;
        if (prune->clock) return check_text("clock", *prune->clock);
    } else if (const auto* query = std::get_if<protocol::QueryDirty>(&command)) {
        return check_text("repository root", query->repo_root);
    } else if (const auto* reset = std::get_if<protocol::ResetDirty>(&command)) {
        return check_text("repository root", reset->repo_root);
    } else if (const auto* changes = std::get_if<protocol::QueryChanges>(&command)) {
        if (auto checked = check_text("repository root", changes->repo_root); !checked) return checked;
        return check_text("clock", changes->since);
    }
    return {};
}

}  // namespace

Result<std::string> request_line(std::string_view nonce, const protocol::DaemonCommand& command) {
    if (auto checked = check_text("nonce", nonce); !checked) return std::move(checked).error();
    if (auto checked = check_command(command); !checked) return std::move(checked).error();
    std::string line = "{\"nonce\":";
    append_string(line, nonce);
    line += ",\"command\":";
    std::visit(CommandWriter{line}, command);
    line += "}\n";
    return line;
}

}  // namespace tq::client
