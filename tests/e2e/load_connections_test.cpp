// Many connections at once against the real daemon, on loopback: every
// answer is checked, and the latencies are printed (never asserted: speed
// belongs to the benchmarks).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio/co_spawn.hpp"
#include "asio/connect.hpp"
#include "asio/detached.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/read_until.hpp"
#include "asio/steady_timer.hpp"
#include "asio/use_awaitable.hpp"
#include "asio/write.hpp"
#include "daemon_process.hpp"
#include "line_client.hpp"
#include "process_resources.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
// With this token a failed operation returns its error code as the first element of a tuple
// instead of throwing, so a dropped connection is an ordinary result that a client can record as a
// fault.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One client connection driven by a coroutine on the test's own io_context.
class AsyncLineClient {
public:
    explicit AsyncLineClient(asio::io_context& context) : socket_(context) {}

    asio::awaitable<bool> connect(const tcp::endpoint& endpoint) {
        auto [error] = co_await socket_.async_connect(endpoint, as_tuple);
        if (error) co_return false;
        // Turning off Nagle's algorithm sends each short request at once, so its delay does not
        // enter the measured latencies. Passing the error code keeps a failure here from throwing
        // out of the coroutine.
        socket_.set_option(tcp::no_delay(true), error);
        co_return true;
    }

    // The next response line without its LF; nothing once the daemon has
    // closed the connection or it failed.
    asio::awaitable<std::optional<std::string>> read_line() {
        // The read may take in more than one line, and size counts only up to and including the
        // LF. With "ab\ncd" received, size is 3: "ab" is returned, three bytes are erased and "cd"
        // stays in received_ for the next call.
        auto [error, size] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(received_), '\n', as_tuple);
        if (error) co_return std::nullopt;
        std::string line = received_.substr(0, size - 1);
        received_.erase(0, size);
        co_return line;
    }

    asio::awaitable<std::optional<std::string>> request(const std::string& line) {
        // The buffer handed to async_write does not own its bytes, so they live in this local,
        // which the coroutine frame keeps across the suspension.
        std::string bytes = line + "\n";
        auto [error, written] = co_await asio::async_write(socket_, asio::buffer(bytes), as_tuple);
        if (error) co_return std::nullopt;
        // Answers carry no identifier here and are matched by order alone, so a connection must
        // have only one request outstanding at a time.
        co_return co_await read_line();
    }

private:
    tcp::socket socket_;
    std::string received_;
};

struct Latencies {
    std::vector<Clock::duration> samples;

    // Sorts the samples in place, so their order of arrival is lost afterwards.
    void print(const char* what) {
        std::sort(samples.begin(), samples.end());
        auto at = [&](double q) {
            // The clamp is for the maximum: with 200 samples, 0.5 gives index 100, while 1.0 gives
            // 200, one past the end, and is brought down to 199.
            const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()));
            return std::chrono::duration<double, std::micro>(samples[index]).count();
        };
        // This must come before the first call of at(): with no samples, size() - 1 wraps around
        // to a huge value and index 0 would be read from an empty vector.
        if (samples.empty()) return;
        std::printf("load: %s: %zu requests, p50 %.0f us, p99 %.0f us, max %.0f us\n", what, samples.size(), at(0.5),
                    at(0.99), at(1.0));
    }
};

// Requests of every kind, each with the one answer (or the answers) it may get.
class RequestMix {
public:
    // Keeps a reference to the daemon, which must outlive the mix, and creates the roots as empty
    // directories. At least one root is needed, because line() takes the client number modulo
    // their count.
    RequestMix(const DaemonProcess& daemon, const fs::path& work, int roots) : daemon_(daemon), work_(work) {
        for (int i = 0; i < roots; ++i) {
            roots_.push_back((work / ("root" + std::to_string(i))).string());
            fs::create_directory(roots_.back());
        }
    }

    // Kinds run from 0 to 6. The last one has no case of its own and falls to the default branch
    // in both line() and is_right(), so a new kind needs a branch in each and a higher count here.
    static constexpr int KINDS = 7;
    int root_count() const { return static_cast<int>(roots_.size()); }

    std::string line(int kind, int client) const {
        // Clients share roots: with 10 of them, clients 3, 13 and 993 all use root3, so first
        // queries, prunes and resets of one root come from several connections at once.
        const std::string& root = roots_[client % roots_.size()];
        switch (kind) {
            case 0: return ping_request(daemon_.nonce());
            case 1: return query_request(daemon_.nonce(), root);
            case 2: return query_request(daemon_.nonce(), missing(client));
            case 3: return prune_request(daemon_.nonce(), root, {"x"});
            case 4: return reset_request(daemon_.nonce(), root);
            case 5: return ping_request(std::string(64, 'f'));
            default: return "not json";
        }
    }

    // Takes the same kind and client that were given to line(), since the expected text of some
    // answers depends on both.
    bool is_right(int kind, int client, const std::string& answer) const {
        switch (kind) {
            case 0: {
                // With exceptions off, text that is not JSON becomes a discarded value, which is
                // no object, so the check returns false instead of throwing.
                auto pong = nlohmann::json::parse(answer, nullptr, false);
                return pong.is_object() && pong.size() == 1 && pong.contains("Pong") &&
                       answer.rfind("{\"Pong\":{\"pid\":" + std::to_string(daemon_.pid()) + ",\"watched_repos\":", 0) == 0 &&
                       pong["Pong"]["watched_repos"].get<int>() <= root_count();
            }
            // Which of the two arrives depends on whether the root has finished warming up. The
            // dirty list is empty because the tests write nothing into the roots.
            case 1: return answer == WARMING_UP_LINE || answer == dirty_line({});
            // The path carries the client's number, so an answer delivered to the wrong connection
            // is caught here.
            case 2: return answer == error_line("Failed to watch " + missing(client) +
                                                ": Input watch path is neither a file nor a directory.");
            case 3:
            case 4: return answer == ACK_LINE;
            case 5: return answer == error_line("Invalid daemon authentication nonce");
            default: return answer == error_line("Malformed IPC JSON");
        }
    }

private:
    // Nothing creates the "missing" directory, so these paths never exist.
    std::string missing(int client) const { return (work_ / "missing" / std::to_string(client)).string(); }

    const DaemonProcess& daemon_;
    fs::path work_;
    std::vector<std::string> roots_;
};

// make_address only parses numeric addresses and throws on a host name.
tcp::endpoint endpoint_of(const DaemonProcess& daemon) { return {asio::ip::make_address(daemon.host()), daemon.port()}; }

// Suspends until `done` holds, looking every millisecond.
template <typename Condition>
asio::awaitable<void> wait_until(asio::io_context& context, Condition done) {
    asio::steady_timer poll(context);
    // The condition is tested before the first wait. It may read plain counters without a lock,
    // because the one thread that runs the context also runs every coroutine that changes them.
    while (!done()) {
        poll.expires_after(1ms);
        co_await poll.async_wait(as_tuple);
    }
}

// Clients connect in batches, each one waiting until the daemon has taken
// the last: a burst beyond the listener's queue would leave some connections
// established on the client's side only, which a silent client never notices.
constexpr int BATCH = 50;

// All connections are open and served before any of them sends its measured
// requests, so that every one of them is in flight at once.
TEST(LoadTest, ThousandConcurrentConnectionsAreAllAnsweredCorrectly) {
    // Must be a multiple of BATCH, or the last batch would start clients beyond this number.
    constexpr int CONNECTIONS = 1000;
    constexpr int ROUNDS = 10;
    // Comes before the daemon is started, since a child process inherits the limits in force at
    // that moment. Here the value is 2200.
    raise_open_file_limit(2 * CONNECTIONS + 200);
    DaemonProcess daemon;
    TempDir work;
    const RequestMix mix(daemon, work.path(), 10);

    asio::io_context context;
    // A timer that never expires by itself serves as a gate: cancelling it wakes all its waiters
    // together, and as_tuple turns the cancellation into a normal return.
    asio::steady_timer gate(context, Clock::time_point::max());
    int settled = 0;  // served once, or failed before
    int ready = 0;
    int finished = 0;
    std::vector<std::string> faults;
    Latencies latencies;
    const auto started = Clock::now();
    Clock::duration all_ready_after{};

    // The coroutines reach the captured variables through this lambda object, so it has to stay
    // alive while they run; c is passed by value and lives in each frame.
    auto client = [&](int c) -> asio::awaitable<void> {
        AsyncLineClient client(context);
        // The first answer shows that the daemon took the connection.
        if (!co_await client.connect(endpoint_of(daemon)) || !co_await client.request(ping_request(daemon.nonce()))) {
            faults.push_back("client " + std::to_string(c) + " was not served");
            // Counting failures too lets the next batch start. The gate, however, then never
            // opens: the clients that were served wait until run_for gives up, and the checks on
            // ready and finished fail.
            ++settled;
            co_return;
        }
        ++settled;
        // The last client to be served opens the gate and goes straight on. No suspension lies
        // between counting and waiting, so all the others are already at the gate by then.
        if (++ready == CONNECTIONS) {
            all_ready_after = Clock::now() - started;
            gate.cancel();
        } else {
            co_await gate.async_wait(as_tuple);
        }
        for (int round = 0; round < ROUNDS; ++round) {
            // Client 5 sends kinds 5, 6, 0, 1 and so on. Ten rounds exceed the seven kinds, so
            // each client sends every kind, and a rejected request must leave its connection
            // usable for the next.
            const int kind = (c + round) % RequestMix::KINDS;
            const auto sent = Clock::now();
            std::optional<std::string> answer = co_await client.request(mix.line(kind, c));
            latencies.samples.push_back(Clock::now() - sent);
            if (!answer || !mix.is_right(kind, c, *answer)) {
                faults.push_back("client " + std::to_string(c) + " request " + mix.line(kind, c) + ": " +
                                 answer.value_or("(connection closed)"));
                co_return;
            }
        }
        ++finished;
    };
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (int first = 0; first < CONNECTIONS; first += BATCH) {
            for (int c = first; c < first + BATCH; ++c) asio::co_spawn(context, client(c), asio::detached);
            // Equality is enough, since no client beyond first + BATCH has been started and
            // settled cannot overshoot it.
            co_await wait_until(context, [&] { return settled == first + BATCH; });
        }
    }, asio::detached);
    // Returns early once no coroutine has work left; the full time passes only if some client
    // hangs.
    context.run_for(60s * daemon_time_scale());

    std::printf("load: %d connections open and served after %.2f s\n", ready,
                std::chrono::duration<double>(all_ready_after).count());
    latencies.print("1000 concurrent connections");
    EXPECT_EQ(ready, CONNECTIONS);
    EXPECT_EQ(finished, CONNECTIONS);
    // The streamed message is evaluated only on failure, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    // One record per root, whatever the races between first queries.
    EXPECT_EQ(LineClient(daemon.host(), daemon.port()).request(ping_request(daemon.nonce())),
              Reply::line(pong_line(daemon.pid(), mix.root_count())));
    EXPECT_EQ(daemon.stderr_text(), "");
}

// Connections that never send hold only themselves: the active clients are
// answered all along, keep their connections past the idle limit, and the
// idle ones are closed at that limit, not before and not much after.
TEST(LoadTest, IdleConnectionsDelayNobodyAndCloseAtTheIdleLimit) {
    constexpr int IDLE = 500;
    constexpr int ACTIVE = 50;
    // Longer than the 9.5 s that an idle connection must at least last, as checked at the end.
    constexpr auto ACTIVE_FOR = 12s;
    raise_open_file_limit(2 * (IDLE + ACTIVE) + 200);
    DaemonProcess daemon;
    TempDir work;
    const RequestMix mix(daemon, work.path(), 5);

    asio::io_context context;
    int idle_connected = 0;
    std::vector<Clock::duration> idle_lifetimes;
    std::vector<std::string> faults;
    Latencies latencies;

    auto idle_client = [&](int c) -> asio::awaitable<void> {
        AsyncLineClient client(context);
        const bool connected = co_await client.connect(endpoint_of(daemon));
        // Counts failed attempts as well, so that the batch loop below does not wait forever.
        ++idle_connected;
        if (!connected) {
            faults.push_back("idle client " + std::to_string(c) + " could not connect");
            co_return;
        }
        const auto since = Clock::now();
        // The read is expected to end without a line, when the daemon closes the connection. A
        // line of any kind is a fault.
        if (std::optional<std::string> line = co_await client.read_line()) {
            faults.push_back("idle client " + std::to_string(c) + " was sent " + *line);
        }
        idle_lifetimes.push_back(Clock::now() - since);
    };
    // Where each active client is, to name the ones that never finish.
    std::vector<std::string> active_states(ACTIVE, "not started");
    auto active_client = [&](int c) -> asio::awaitable<void> {
        AsyncLineClient client(context);
        active_states[c] = "connecting";
        if (!co_await client.connect(endpoint_of(daemon))) {
            faults.push_back("active client " + std::to_string(c) + " could not connect");
            co_return;
        }
        asio::steady_timer pause(context);
        const auto until = Clock::now() + ACTIVE_FOR;
        for (int round = 0; Clock::now() < until; ++round) {
            const int kind = (c + round) % RequestMix::KINDS;
            active_states[c] = "waiting for the answer to request " + std::to_string(round) + ", " + mix.line(kind, c);
            const auto sent = Clock::now();
            std::optional<std::string> answer = co_await client.request(mix.line(kind, c));
            latencies.samples.push_back(Clock::now() - sent);
            if (!answer || !mix.is_right(kind, c, *answer)) {
                faults.push_back("active client " + std::to_string(c) + " request " + mix.line(kind, c) + ": " +
                                 answer.value_or("(connection closed)"));
                co_return;
            }
            active_states[c] = "pausing";
            // Short pauses keep the connection in regular use without flooding the daemon.
            pause.expires_after(50ms);
            co_await pause.async_wait(as_tuple);
        }
        active_states[c] = "finished";
    };
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (int first = 0; first < IDLE; first += BATCH) {
            for (int c = first; c < first + BATCH; ++c) asio::co_spawn(context, idle_client(c), asio::detached);
            co_await wait_until(context, [&] { return idle_connected == first + BATCH; });
            // Connections are accepted in order: once a later one is served,
            // the batch before it has been taken.
            AsyncLineClient probe(context);
            if (!co_await probe.connect(endpoint_of(daemon)) || !co_await probe.request(ping_request(daemon.nonce()))) {
                faults.push_back("the daemon did not serve a client after " + std::to_string(first + BATCH) +
                                 " idle ones");
            }
        }
        // Active clients start only after every idle batch has been taken, so they run beside the
        // full number of idle connections.
        for (int c = 0; c < ACTIVE; ++c) asio::co_spawn(context, active_client(c), asio::detached);
    }, asio::detached);
    context.run_for(40s * daemon_time_scale());

    latencies.print("50 active clients beside 500 idle ones");
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    for (int c = 0; c < ACTIVE; ++c) {
        EXPECT_EQ(active_states[c], "finished") << "active client " << c;
    }
    // Stops the test here if any lifetime is missing, which also guarantees that the iterators
    // below point at real elements.
    ASSERT_EQ(idle_lifetimes.size(), static_cast<std::size_t>(IDLE)) << "idle connections still open";
    const auto [shortest, longest] = std::minmax_element(idle_lifetimes.begin(), idle_lifetimes.end());
    std::printf("load: idle connections closed after %.2f s to %.2f s\n",
                std::chrono::duration<double>(*shortest).count(), std::chrono::duration<double>(*longest).count());
    EXPECT_GE(*shortest, 9500ms);
    EXPECT_LE(*longest, 14s);
    EXPECT_EQ(daemon.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
