// What every query pays before it reads the state: the watcher's sync, with
// nothing queued, so only the hand-over to the watcher's thread and back.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/watcher.hpp"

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
    if (!watcher || !(*watcher)->watch(directory.path.native())) {
        state.SkipWithError("cannot watch a directory");
        return;
    }
    for (auto _ : state) (*watcher)->sync();
}
BENCHMARK(BM_watcher_sync_nothing_queued)->UseRealTime();

}  // namespace
