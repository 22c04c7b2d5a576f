// Written with POSIX path texts.
#ifndef _WIN32

// The client's transport against a scripted stand-in for the daemon on
// loopback: connection reuse, timeouts, closed connections, the daemon's
// per-connection byte limit, and stale discovery files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/read_until.hpp"
#include "asio/write.hpp"
#include "client.hpp"
#include "protocol/decode.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace tq::client {
namespace {

using namespace std::chrono_literals;

// Both the direct connections and the discovery files use this value, so a test can look for it in
// the lines that arrive.
constexpr std::string_view NONCE = "aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55";

// What the stand-in does with one request line: answer it, say nothing and
// keep the connection, or close the connection.
struct Reaction {
    // text matters only for Answer; react() does not look at it for the other two kinds.
    enum Kind { Answer, Ignore, Close } kind;
    std::string text;
};
// Takes the text without its line end, which react() appends.
Reaction answer(std::string text) { return {Reaction::Answer, std::move(text)}; }

// A loopback server that reads lines and reacts to each by a script; it
// records every line with the number of the connection it came on.
class ScriptedDaemon {
public:
    using Script = std::function<Reaction(const std::string& line)>;

    // The first accept must be pending before the thread starts, because io_.run() returns at once
    // when there is no work. Calling accept() from the constructing thread is fine here, since no
    // other thread touches the members yet.
    explicit ScriptedDaemon(Script script) : script_(std::move(script)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even though an accept is still pending. The join has to finish
    // before the members go, because the handlers use them, and destroying a joinable std::thread
    // terminates the process.
    ~ScriptedDaemon() {
        io_.stop();
        thread_.join();
    }

    // The acceptor binds to port 0, which lets the system pick a free port, so the real number has
    // to be read back from the socket.
    std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    struct Received {
        int connection;
        std::string line;
    };
    // Returns a copy, since the server thread may append at any time. A line is recorded before
    // its reaction starts, so once the client has seen the answer, the line is in this list.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Held by shared_ptr in the handlers that are pending for it; the socket closes when the last
    // of them goes. buffer lives here and not in a handler because it can hold bytes beyond the
    // current line.
    struct Session {
        explicit Session(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::string buffer;
        int number = 0;
    };

    // The session is created before there is a client, because the accept needs a socket to fill.
    // Each success arms the next accept, which also keeps io_.run() from running out of work; an
    // error ends the chain.
    void accept() {
        auto session = std::make_shared<Session>(io_);
        acceptor_.async_accept(session->socket, [this, session](std::error_code error) {
            if (error) return;
            // Incremented before use, so the first connection is number 1.
            session->number = ++connections_;
            read(session);
            accept();
        });
    }

    void read(const std::shared_ptr<Session>& session) {
        asio::async_read_until(session->socket, asio::dynamic_buffer(session->buffer), '\n',
                               [this, session](std::error_code error, std::size_t length) {
                                   if (error) return;
                                   // length includes the newline, and the buffer may already hold
                                   // more than one line. With "ab\ncd" length is 3: the line is
                                   // "ab", three bytes are erased and "cd" waits for the next
                                   // read.
                                   std::string line = session->buffer.substr(0, length - 1);
                                   session->buffer.erase(0, length);
                                   {
                                       // The inner block releases the lock before the script runs,
                                       // so a slow script does not hold up received().
                                       std::lock_guard lock(mutex_);
                                       received_.push_back({session->number, line});
                                   }
                                   react(session, script_(line));
                               });
    }

    void react(const std::shared_ptr<Session>& session, Reaction reaction) {
        if (reaction.kind == Reaction::Close) return;  // the session's last owner goes
        if (reaction.kind == Reaction::Ignore) {
            // Keeps the socket open on this side even after the read below ends with an error, so
            // the client sees silence and not a closed connection.
            idle_.push_back(session);
            return read(session);
        }
        // asio::buffer only points at the bytes, so the string must live until the write
        // completes; the handler's copy of the pointer ensures that. The next read starts only
        // then, so answers leave in the order of the requests.
        auto text = std::make_shared<std::string>(reaction.text + "\n");
        asio::async_write(session->socket, asio::buffer(*text),
                          [this, session, text](std::error_code error, std::size_t) {
                              if (!error) read(session);
                          });
    }

    Script script_;
    // Must stay above acceptor_ and idle_: members are destroyed in reverse order, and the sockets
    // have to go before the context they belong to.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::shared_ptr<Session>> idle_;  // touched only on the server thread
    int connections_ = 0;                          // touched only on the server thread
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Throws because an ASSERT cannot be used in a function that returns a value; gtest reports the
// exception as a failure of the calling test.
Client connected(const ScriptedDaemon& daemon, std::chrono::milliseconds timeout = 5s) {
    Result<Client> client = Client::connect(daemon.addr(), std::string(NONCE), timeout);
    if (!client) throw std::runtime_error(client.error().message());
    return std::move(client).value();
}

TEST(ClientConnectionTest, CarriesManyRequestsOverOneConnection) {
    ScriptedDaemon daemon([](const std::string& line) {
        auto envelope = protocol::decode_envelope(line);
        if (!envelope) return answer(R"({"Error":"Malformed IPC JSON"})");
        if (std::holds_alternative<protocol::Ping>(envelope->command)) return answer(R"({"Pong":{"pid":7,"watched_repos":1}})");
        if (std::holds_alternative<protocol::QueryDirty>(envelope->command)) return answer(R"({"DirtyPaths":["a","b"]})");
        return answer(R"("Ack")");
    });
    Client client = connected(daemon);

    Result<protocol::Pong> pong = client.ping();
    ASSERT_TRUE(pong) << pong.error().message();
    EXPECT_EQ(*pong, (protocol::Pong{7, 1}));
    Result<QueryAnswer> query = client.query_dirty("/r");
    ASSERT_TRUE(query) << query.error().message();
    EXPECT_EQ(std::get<protocol::DirtyPaths>(*query).paths, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(client.reset_dirty("/r"));
    // send_raw succeeds although the daemon answered with an Error: it returns the line as
    // received, and only the typed calls turn such an answer into a failed Result.
    Result<std::string> raw = client.send_raw("not json");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, R"({"Error":"Malformed IPC JSON"})");
    EXPECT_EQ(client.last_response_line(), *raw);

    auto received = daemon.received();
    ASSERT_EQ(received.size(), 4u);
    // One connection number for all four lines proves the reuse, which also survives the Error
    // answer to the malformed line.
    for (const auto& r : received) EXPECT_EQ(r.connection, 1) << r.line;
    EXPECT_EQ(received[0].line, "{\"nonce\":\"" + std::string(NONCE) + "\",\"command\":\"Ping\"}");
}

TEST(ClientConnectionTest, TurnsDaemonErrorsAndMismatchedAnswersIntoErrors) {
    ScriptedDaemon daemon([](const std::string& line) {
        if (line.find("Ping") != std::string::npos) return answer(R"({"Error":"Invalid daemon authentication nonce"})");
        if (line.find("QueryDirty") != std::string::npos) return answer(R"("Ack")");
        // Reached by the Shutdown request. WarmingUp is a valid response in itself, but not one
        // that shutdown() accepts.
        return answer(R"("WarmingUp")");
    });
    Client client = connected(daemon);

    Result<protocol::Pong> pong = client.ping();
    ASSERT_FALSE(pong);
    EXPECT_EQ(pong.error().message(), "Invalid daemon authentication nonce");
    Result<QueryAnswer> query = client.query_dirty("/r");
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().message(), R"(unexpected answer to QueryDirty: "Ack")");
    Result<void> shutdown = client.shutdown();
    ASSERT_FALSE(shutdown);
    EXPECT_EQ(shutdown.error().message(), R"(unexpected answer to Shutdown: "WarmingUp")");
}

TEST(ClientConnectionTest, GivesUpOnASilentDaemonAndReconnectsForTheNextRequest) {
    ScriptedDaemon daemon([](const std::string& line) {
        if (line == "hang") return Reaction{Reaction::Ignore, ""};
        if (line == "close") return Reaction{Reaction::Close, ""};
        return answer(R"("Ack")");
    });
    // The short timeout bounds how long the "hang" request blocks the test, and it reappears in
    // the expected message as "1 s".
    Client client = connected(daemon, 1s);

    Result<std::string> silent = client.send_raw("hang");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "timed out after 1 s waiting for the daemon at " + daemon.addr() + " to answer");
    // This request needs a new connection: on the old one, a late answer to "hang" could be taken
    // for the answer to this line.
    Result<std::string> closed = client.send_raw("close");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(),
              "the daemon at " + daemon.addr() + " closed the connection without answering");
    Result<std::string> fine = client.send_raw("after");
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(*fine, R"("Ack")");

    auto received = daemon.received();
    // Exactly three lines means that neither failed request was sent again. The timeout abandoned
    // connection 1 and the daemon closed connection 2, so "after" arrives on connection 3.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].connection, 1);
    EXPECT_EQ(received[1].connection, 2);
    EXPECT_EQ(received[2].connection, 3);
}

TEST(ClientConnectionTest, StaysWithinTheDaemonsByteLimitPerConnection) {
    ScriptedDaemon daemon([](const std::string&) { return answer(R"("Ack")"); });
    Client client = connected(daemon);

    // 12,000 paths of 100 bytes: more than the limit, so several lines on
    // more than one connection.
    std::vector<std::string> paths;
    // The number makes each path distinct, so a lost, repeated or reordered one shows in the
    // comparison below. Lengths run from 97 to 101 bytes, 1,200,890 in all, which is over the
    // limit of 1,048,576 even before quotes and commas.
    for (int i = 0; i < 12'000; ++i) paths.push_back(std::to_string(i) + "/" + std::string(95, 'x'));
    ASSERT_TRUE(client.prune_clean("/r", paths));

    std::vector<std::string> pruned;
    std::vector<std::size_t> bytes_per_connection;
    for (const auto& r : daemon.received()) {
        // Connection n is counted in slot n - 1. Growing the vector fills new slots with zero,
        // ready for the addition below.
        if (bytes_per_connection.size() < static_cast<std::size_t>(r.connection)) bytes_per_connection.resize(r.connection);
        bytes_per_connection[r.connection - 1] += r.line.size() + 1;
        auto envelope = protocol::decode_envelope(r.line);
        ASSERT_TRUE(envelope);
        const auto& prune = std::get<protocol::PruneClean>(envelope->command);
        EXPECT_EQ(prune.repo_root, "/r");
        pruned.insert(pruned.end(), prune.clean_paths.begin(), prune.clean_paths.end());
    }
    // Compares order as well as content: the pieces, joined as they arrived, must give the
    // original list.
    EXPECT_EQ(pruned, paths);
    EXPECT_GT(bytes_per_connection.size(), 1u);
    for (std::size_t bytes : bytes_per_connection) EXPECT_LE(bytes, DAEMON_CONNECTION_BYTE_LIMIT);

    // The text alone is exactly as long as the limit; the newline brings it to 1048577, one byte
    // too many for even a fresh connection.
    Result<std::string> oversized = client.send_raw(std::string(DAEMON_CONNECTION_BYTE_LIMIT, 'x'));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().message(),
              "a request of 1048577 bytes is over the daemon's limit of 1048576 bytes per connection");
}

// A pid that no system hands out: above Linux's largest pid_max, and not a
// multiple of four as Windows ids are.
constexpr std::uint32_t NEVER_A_PID = 2'147'483'647;

// Opening the stream truncates the file, so a second call replaces the earlier record. The stream
// closes at the end of the statement, before anything reads the file.
void write_endpoint_file(const std::filesystem::path& path, const std::string& addr, std::uint32_t pid) {
    std::ofstream(path) << "{\n  \"addr\": \"" << addr << "\",\n  \"nonce\": \"" << NONCE << "\",\n  \"pid\": " << pid
                        << "\n}";
}

TEST(ClientConnectionTest, FindsTheDaemonThroughItsDiscoveryFile) {
    ScriptedDaemon daemon([](const std::string& line) {
        // The test never hands the nonce to the client, so a Pong proves that it was read from the
        // file and sent along.
        return answer(line.find(NONCE) != std::string::npos ? R"({"Pong":{"pid":1,"watched_repos":0}})"
                                                            : R"({"Error":"Invalid daemon authentication nonce"})");
    });
    test::TempDir state;
    // The test's own process id belongs to a process that is certainly running, so the record does
    // not count as stale.
    write_endpoint_file(state.path() / "daemon-endpoint.json", daemon.addr(), platform::current_process_id());
    Result<Client> client = Client::connect_state_dir(state.path().native());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_TRUE(client->ping());
    EXPECT_EQ(client->endpoint().nonce, NONCE);
    EXPECT_EQ(client->endpoint_file(), (state.path() / "daemon-endpoint.json").native());
}

TEST(ClientConnectionTest, CallsADiscoveryFileStaleWhenItsProcessIsGoneOrItsPortRefuses) {
    test::TempDir state;
    auto file = state.path() / "daemon-endpoint.json";
    std::string closed_addr;
    {
        // Only the port matters here, and the script is not called. Leaving the block destroys the
        // acceptor, so nothing listens at the saved address any more.
        ScriptedDaemon gone([](const std::string&) { return answer(""); });
        closed_addr = gone.addr();
    }

    // Both the process and the port are dead here, and the message must name the process: that
    // finding takes precedence over the refused connection.
    write_endpoint_file(file, closed_addr, NEVER_A_PID);
    Result<Client> no_process = Client::connect_endpoint_file(file.native());
    ASSERT_FALSE(no_process);
    EXPECT_EQ(no_process.error().message(), "stale discovery file " + file.string() + ": process " +
                                                std::to_string(NEVER_A_PID) +
                                                " is gone; the file was left by a daemon that stopped without shutting down");

    // Now the process is alive, so only the refused port can make the file stale.
    write_endpoint_file(file, closed_addr, platform::current_process_id());
    Result<Client> refused = Client::connect_endpoint_file(file.native());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "stale discovery file " + file.string() + ": nothing accepts connections at " +
                                             closed_addr +
                                             "; the file was left by a daemon that stopped without shutting down");
}

}  // namespace
}  // namespace tq::client

#endif
