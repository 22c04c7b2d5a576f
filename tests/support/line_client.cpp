/*
 * Exchanges raw bytes and LF-ended lines with a daemon over TCP, running the asio context by hand
 * inside each read to bound the wait. Bytes that arrive after a line's LF stay in received_ for
 * the next read. The free functions build the JSON text of requests and of expected replies.
 */
#include "line_client.hpp"

#include <optional>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "asio/read_until.hpp"
#include "asio/write.hpp"

namespace tq::test {

void PrintTo(const Reply& reply, std::ostream* out) {
    // Indexed by the enum value, so the order must follow Reply::Kind.
    static const char* const KINDS[] = {"line", "closed", "timed out"};
    *out << KINDS[static_cast<int>(reply.kind)] << " " << nlohmann::json(reply.text).dump();
}

LineClient::LineClient(const std::string& host, std::uint16_t port) : socket_(context_) {
    socket_.connect({asio::ip::make_address(host), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

bool LineClient::send(std::string_view bytes) {
    asio::error_code error;
    asio::write(socket_, asio::buffer(bytes), error);
    return !error;
}

bool LineClient::send_in_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        if (!send(pieces[i])) return false;
    }
    return true;
}

void LineClient::half_close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

Reply LineClient::read_line(std::chrono::milliseconds timeout) {
    std::optional<asio::error_code> outcome;
    std::size_t line_size = 0;
    // Bytes left in received_ are searched first, so a line already buffered needs no new data.
    // The handler writes to locals by reference and must have run before this function returns.
    asio::async_read_until(socket_, asio::dynamic_buffer(received_), '\n',
                           [&](asio::error_code error, std::size_t size) {
                               outcome = error;
                               line_size = size;
                           });
    // A context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    context_.restart();
    context_.run_for(timeout);
    if (!outcome) {
        // Cancelling and running again lets the handler finish while its locals exist. If the read
        // had completed after all, its outcome is used below; otherwise the partial bytes stay for
        // a later call.
        socket_.cancel();
        context_.restart();
        context_.run();
        if (!outcome || *outcome == asio::error::operation_aborted) return {Reply::Kind::TimedOut, received_};
    }
    if (*outcome) {
        Reply closed{Reply::Kind::Closed, received_};
        // Cleared so that another read does not report the same leftover bytes again.
        received_.clear();
        return closed;
    }
    // line_size counts the LF: for "{}\n" it is 3, so the text is 2 characters and 3 are erased.
    Reply reply = Reply::line(received_.substr(0, line_size - 1));
    received_.erase(0, line_size);
    return reply;
}

Reply LineClient::request(std::string_view line) {
    if (!send(std::string(line) + "\n")) return Reply::closed();
    return read_line();
}

// `command` must already be JSON text. Joining by hand keeps nonce ahead of command, where a
// nlohmann::json object would sort the keys the other way.
std::string request_line(const std::string& nonce, const std::string& command) {
    return "{\"nonce\":" + nlohmann::json(nonce).dump() + ",\"command\":" + command + "}";
}

std::string ping_request(const std::string& nonce) { return request_line(nonce, "\"Ping\""); }
std::string shutdown_request(const std::string& nonce) { return request_line(nonce, "\"Shutdown\""); }

// For nonce "n" and root "/r" this gives
// {"nonce":"n","command":{"QueryDirty":{"repo_root":"/r"}}}.
std::string query_request(const std::string& nonce, const std::string& root) {
    return request_line(nonce, nlohmann::json{{"QueryDirty", {{"repo_root", root}}}}.dump());
}

std::string reset_request(const std::string& nonce, const std::string& root) {
    return request_line(nonce, nlohmann::json{{"ResetDirty", {{"repo_root", root}}}}.dump());
}

std::string prune_request(const std::string& nonce, const std::string& root, const std::vector<std::string>& paths) {
    return request_line(nonce, nlohmann::json{{"PruneClean", {{"repo_root", root}, {"clean_paths", paths}}}}.dump());
}

std::string pong_line(std::uint32_t pid, std::uint64_t watched_repos) {
    return "{\"Pong\":{\"pid\":" + std::to_string(pid) + ",\"watched_repos\":" + std::to_string(watched_repos) + "}}";
}

std::string dirty_line(const std::vector<std::string>& paths) { return nlohmann::json{{"DirtyPaths", paths}}.dump(); }

std::string error_line(const std::string& message) { return nlohmann::json{{"Error", message}}.dump(); }

}  // namespace tq::test
