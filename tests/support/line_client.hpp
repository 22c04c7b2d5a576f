#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"

namespace tq::test {

inline constexpr std::chrono::seconds REPLY_TIMEOUT{10};

// What came back from the daemon.
struct Reply {
    enum class Kind {
        Line,      // `text` is one response line, without its LF
        Closed,    // the daemon ended the connection; `text` holds bytes it sent after its last LF
        TimedOut,  // nothing complete arrived in time; `text` holds what did
    };
    Kind kind;
    std::string text;

    bool operator==(const Reply&) const = default;
    static Reply line(std::string text) { return {Kind::Line, std::move(text)}; }
    static Reply closed() { return {Kind::Closed, {}}; }
};
void PrintTo(const Reply& reply, std::ostream* out);

// A client of the daemon's line protocol over TCP that sends raw bytes and
// reads response lines, each wait bounded.
class LineClient {
public:
    // Connects or throws.
    LineClient(const std::string& host, std::uint16_t port);

    // Sends `bytes` as they are; false when the connection refused them.
    bool send(std::string_view bytes);
    // Sends each piece as its own segment (no-delay is on), with `gap` between.
    bool send_in_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds gap);
    // Shuts down the sending side: the daemon reads end of stream.
    void half_close();
    // The port the connection comes from.
    std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

    Reply read_line(std::chrono::milliseconds timeout = REPLY_TIMEOUT);
    // Sends `line` and an LF, and reads the reply.
    Reply request(std::string_view line);

private:
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    std::string received_;
};

// Request lines in the canonical form, for `nonce`.
std::string request_line(const std::string& nonce, const std::string& command);
std::string ping_request(const std::string& nonce);
std::string shutdown_request(const std::string& nonce);
std::string query_request(const std::string& nonce, const std::string& root);
std::string reset_request(const std::string& nonce, const std::string& root);
std::string prune_request(const std::string& nonce, const std::string& root, const std::vector<std::string>& paths);

// Response lines as the daemon writes them.
std::string pong_line(std::uint32_t pid, std::uint64_t watched_repos);
std::string dirty_line(const std::vector<std::string>& paths);
std::string error_line(const std::string& message);
inline const std::string WARMING_UP_LINE = "\"WarmingUp\"";
inline const std::string ACK_LINE = "\"Ack\"";

}  // namespace tq::test
