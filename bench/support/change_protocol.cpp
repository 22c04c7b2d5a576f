/*
 * Speaks two JSON line protocols behind one interface, so a driver can time either server with the
 * same loop. start() must succeed first: it fixes the starting point on the stream, and for
 * Watchman it also builds the query line. After that query_changes() sends the stored line
 * unchanged and hands the reply to parse(), which maps it to a ChangeAnswer.
 */
#include "change_protocol.hpp"

#include <nlohmann/json.hpp>

namespace tq::bench {
namespace {

using nlohmann::json;

class DaemonProtocol final : public ChangeProtocol {
public:
    DaemonProtocol(const std::string& nonce, const std::string& root)
        : reset_line_(envelope(nonce, {{"ResetDirty", {{"repo_root", root}}}})),
          query_line_(envelope(nonce, {{"QueryDirty", {{"repo_root", root}}}})) {}

    bool start(LineStream& stream) override {
        std::string response;
        // The acknowledgement is a bare JSON string, so its quotes are part of the line compared.
        return stream.send(reset_line_) && stream.read_line(response) && response == "\"Ack\"";
    }

    const std::string& query_line() const override { return query_line_; }

    ChangeAnswer parse(const std::string& response) const override {
        // With exceptions off, malformed text gives a discarded value, which is no object and so
        // ends as an answer with understood = false.
        auto document = json::parse(response, nullptr, false);
        if (document == "WarmingUp") return {true, true, {}};
        if (!document.is_object() || !document.contains("DirtyPaths")) return {};
        return {true, false, document["DirtyPaths"].get<std::vector<std::string>>()};
    }

private:
    // The LF ends the request, since the stream itself adds none.
    static std::string envelope(const std::string& nonce, json command) {
        return json{{"nonce", nonce}, {"command", std::move(command)}}.dump() + "\n";
    }

    std::string reset_line_;
    std::string query_line_;
};

class WatchmanProtocol final : public ChangeProtocol {
public:
    explicit WatchmanProtocol(std::string root) : root_(std::move(root)) {}

    // The clock is taken after a sync, so it stands after every change made
    // before start() was called.
    bool start(LineStream& stream) override {
        std::string response;
        if (!stream.send(json::array({"clock", root_, {{"sync_timeout", 60000}}}).dump() + "\n") ||
            !stream.read_line(response)) {
            return false;
        }
        auto document = json::parse(response, nullptr, false);
        if (!document.is_object() || !document.contains("clock")) return false;
        // The clock is fixed here, so each later query lists everything since start(), not since
        // the query before. Asking for the name field alone makes Watchman return files as plain
        // strings, which parse() relies on.
        query_line_ = json::array({"query", root_, {{"since", document["clock"]}, {"fields", {"name"}}}}).dump() + "\n";
        return true;
    }

    const std::string& query_line() const override { return query_line_; }

    ChangeAnswer parse(const std::string& response) const override {
        auto document = json::parse(response, nullptr, false);
        if (!document.is_object() || !document.contains("files")) return {};
        return {true, document.value("is_fresh_instance", false), document["files"].get<std::vector<std::string>>()};
    }

private:
    std::string root_;
    std::string query_line_;
};

}  // namespace

std::unique_ptr<ChangeProtocol> make_change_protocol(const Arguments& args) {
    auto protocol = args.text("protocol");
    if (protocol == "tq") return std::make_unique<DaemonProtocol>(args.text("nonce"), args.text("root"));
    if (protocol == "watchman") return std::make_unique<WatchmanProtocol>(args.text("root"));
    // fail() does not return, so this path needs no value.
    args.fail("unknown protocol " + protocol);
}

// An empty optional means a broken connection; a reply that arrived but made no sense comes back
// with understood = false.
std::optional<ChangeAnswer> query_changes(LineStream& stream, const ChangeProtocol& protocol) {
    std::string response;
    if (!stream.send(protocol.query_line()) || !stream.read_line(response)) return std::nullopt;
    return protocol.parse(response);
}

}  // namespace tq::bench
