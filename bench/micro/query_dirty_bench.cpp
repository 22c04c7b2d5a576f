// QueryDirty inside the process, from the request line to the encoded answer,
// with a watcher that has nothing queued: what the daemon adds to the
// loopback round trip, at the dirty-set sizes the end-to-end figures use.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/io_context.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/watcher_handle.hpp"
#include "protocol/encode.hpp"
#include "server/handle_request.hpp"
#include "tracking/resolve_repo_root.hpp"

namespace {

const std::string NONCE(64, 'a');
// An existing directory, so resolving the root takes the path a real one takes.
const std::string ROOT = "/tmp";

class IdleWatcher final : public tq::Watcher {
public:
    void watch(tq::NativeStringView, tq::WatchDone done) override { done({}); }
    void unwatch(tq::NativeStringView) override {}
    bool is_synced(tq::NativeStringView) override { return true; }
    void sync(tq::NativeStringView, tq::SyncDone done) override { done(); }
    void stop() override {}
};

const std::string QUERY_LINE = R"({"nonce":")" + NONCE + R"(","command":{"QueryDirty":{"repo_root":")" + ROOT + R"("}}})";

// Paths shaped like the benchmark trees': three levels of directories.
std::string tree_path(std::int64_t i) {
    std::string path;
    for (std::int64_t level : {i % 10, i % 100, i % 1000}) path.append("d").append(std::to_string(level)).append("/");
    return path.append("f").append(std::to_string(i)).append(".c");
}

struct Daemon {
    asio::io_context io;
    tq::DaemonState state;
    tq::WatcherHandle watcher{std::make_unique<IdleWatcher>()};
    tq::ShutdownSignal shutdown{io.get_executor()};
    tq::ConnectionSnapshots snapshots;
    bool authenticated = false;

    explicit Daemon(std::int64_t dirty_paths) {
        auto guard = state.lock();
        auto& repo = guard->data().repos[tq::NativePath(tq::resolve_repo_root(ROOT))];
        for (std::int64_t i = 0; i < dirty_paths; ++i) repo.dirty.emplace(tree_path(i), tq::DirtyEntry{1});
    }

    // The query line handled as a connection handles it.
    asio::awaitable<tq::CommandAnswer> query() {
        return tq::handle_request(QUERY_LINE, NONCE, state, watcher, shutdown, snapshots, authenticated);
    }
};

// Runs the benchmark's loop inside one task on the daemon's context, as a
// connection runs its requests.
template <class Loop>
void run_as_task(Daemon& daemon, Loop loop) {
    asio::co_spawn(daemon.io, loop, asio::detached);
    daemon.io.run();
}

void BM_query_dirty_handle(benchmark::State& state) {
    Daemon daemon(state.range(0));
    run_as_task(daemon, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto response = co_await daemon.query();
            benchmark::DoNotOptimize(response);
        }
    });
}
BENCHMARK(BM_query_dirty_handle)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// The first query after the set changed, which encodes the list anew; the
// queries above share the list the first of them encoded.
void BM_query_dirty_handle_after_change(benchmark::State& state) {
    Daemon daemon(state.range(0));
    run_as_task(daemon, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            daemon.state.lock()->data().repos.begin()->second.encoded_dirty.reset();
            auto response = co_await daemon.query();
            benchmark::DoNotOptimize(response);
        }
    });
}
BENCHMARK(BM_query_dirty_handle_after_change)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// Handling and encoding, as the connection does for every request.
void BM_query_dirty_handle_and_encode(benchmark::State& state) {
    Daemon daemon(state.range(0));
    run_as_task(daemon, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto response = co_await daemon.query();
            std::string out;
            out.reserve(128);
            tq::protocol::encode_response(*response, out);
            benchmark::DoNotOptimize(out);
        }
    });
}
BENCHMARK(BM_query_dirty_handle_and_encode)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
