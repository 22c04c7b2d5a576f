// What every query pays before it reads the state: the watcher's sync, with
// nothing queued, so only the hand-over to the watcher's thread and back; and
// a sync after a change while another root's large tree registers.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/watcher.hpp"
#include "watcher_waits.hpp"

namespace {

// An empty directory of our own, so that nobody else's changes are queued.
struct QuietDirectory {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tq-bench-sync-" + std::to_string(std::random_device{}()));
    QuietDirectory() { std::filesystem::create_directory(path); }
    ~QuietDirectory() { std::filesystem::remove_all(path); }
};

void BM_watcher_sync_nothing_queued(benchmark::State& state) {
    QuietDirectory directory;
    auto watcher = tq::create_watcher([](tq::WatchDelivery) {});
    if (!watcher || !tq::test::watch_and_wait(**watcher, directory.path.native())) {
        state.SkipWithError("cannot watch a directory");
        return;
    }
    for (auto _ : state) tq::test::sync_and_wait(**watcher, directory.path.native());
}
BENCHMARK(BM_watcher_sync_nothing_queued)->UseRealTime();

// 20,000 empty directories below one.
struct LargeTree : QuietDirectory {
    LargeTree() {
        for (int t = 0; t < 200; ++t) {
            for (int s = 0; s < 100; ++s) std::filesystem::create_directories(path / std::to_string(t) / std::to_string(s));
        }
    }
};

// What the walk costs: registering the large tree again lists all of it.
void BM_watcher_register_large_tree(benchmark::State& state) {
    LargeTree big;
    auto watcher = tq::create_watcher([](tq::WatchDelivery) {});
    if (!watcher) {
        state.SkipWithError("cannot create a watcher");
        return;
    }
    for (auto _ : state) {
        if (!tq::test::watch_and_wait(**watcher, big.path.native())) state.SkipWithError("cannot watch the tree");
    }
}
BENCHMARK(BM_watcher_register_large_tree)->UseRealTime()->Unit(benchmark::kMillisecond);

// A query of one root, its change made just before, while another root of
// 20,000 directories registers again and again on another thread: the sync
// waits for the thread to read the change, wherever its walk is.
void BM_watcher_sync_during_registration(benchmark::State& state) {
    QuietDirectory quiet;
    LargeTree big;
    auto watcher = tq::create_watcher([](tq::WatchDelivery) {});
    if (!watcher || !tq::test::watch_and_wait(**watcher, quiet.path.native())) {
        state.SkipWithError("cannot watch a directory");
        return;
    }
    std::atomic<bool> is_done = false;
    std::thread registering([&] {
        while (!is_done) (void)tq::test::watch_and_wait(**watcher, big.path.native());
    });
    std::filesystem::path file = quiet.path / "f";
    for (auto _ : state) {
        std::ofstream(file, std::ios::app) << 'x';
        tq::test::sync_and_wait(**watcher, quiet.path.native());
    }
    is_done = true;
    registering.join();
}
BENCHMARK(BM_watcher_sync_during_registration)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
