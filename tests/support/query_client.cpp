/*
 * Sends query, prune and reset requests over one LineClient, each with the daemon's nonce, and
 * decodes the replies to queries. decode_query_answer starts from Unexpected with the raw text and
 * changes the kind only when the reply has a known shape. Prune and reset hand back the reply's
 * text undecoded, so callers compare it themselves.
 */
#include "query_client.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

namespace tq::test {

void PrintTo(const QueryAnswer& answer, std::ostream* out) {
    switch (answer.kind) {
        case QueryAnswer::Kind::WarmingUp: *out << "WarmingUp"; return;
        case QueryAnswer::Kind::DirtyPaths: *out << "DirtyPaths(" << answer.paths.size() << " paths)"; return;
        case QueryAnswer::Kind::Error: *out << "Error(" << answer.text << ")"; return;
        case QueryAnswer::Kind::Unexpected: *out << "unexpected reply: " << answer.text; return;
    }
}

QueryAnswer decode_query_answer(const Reply& reply) {
    QueryAnswer answer;
    answer.text = reply.text;
    if (reply.kind != Reply::Kind::Line) return answer;
    if (reply.text == WARMING_UP_LINE) {
        answer.kind = QueryAnswer::Kind::WarmingUp;
        return answer;
    }
    // The false turns off exceptions: malformed text gives a discarded value, which is not an
    // object, so the answer stays Unexpected.
    auto json = nlohmann::json::parse(reply.text, nullptr, false);
    // Exactly one key is required, so {"DirtyPaths":[],"x":1} counts as unexpected.
    if (json.is_object() && json.size() == 1 && json.contains("DirtyPaths") && json["DirtyPaths"].is_array()) {
        answer.kind = QueryAnswer::Kind::DirtyPaths;
        answer.paths = json["DirtyPaths"].get<std::vector<std::string>>();
    } else if (json.is_object() && json.size() == 1 && json.contains("Error") && json["Error"].is_string()) {
        answer.kind = QueryAnswer::Kind::Error;
        answer.text = json["Error"].get<std::string>();
    }
    return answer;
}

QueryClient::QueryClient(const DaemonProcess& daemon) : nonce_(daemon.nonce()), client_(daemon.host(), daemon.port()) {}

QueryAnswer QueryClient::query(const std::filesystem::path& root) {
    return decode_query_answer(client_.request(query_request(nonce_, root.string())));
}

std::string QueryClient::prune(const std::filesystem::path& root, const std::vector<std::string>& paths) {
    return client_.request(prune_request(nonce_, root.string(), paths)).text;
}

std::string QueryClient::reset(const std::filesystem::path& root) {
    return client_.request(reset_request(nonce_, root.string())).text;
}

}  // namespace tq::test
