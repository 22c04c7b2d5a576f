// One watcher delivery against many roots: every event path is tested
// against every record, under the state lock, so this bounds how long a
// query can wait behind the watcher.

#include <benchmark/benchmark.h>

#include <string>

#include "tracking/event_intake.hpp"

namespace {

constexpr int ROOTS = 1000;

std::string root_text(int i) { return "/home/user/src/repo_" + std::to_string(i); }

tq::StateData state_with_roots() {
    tq::StateData data;
    for (int i = 0; i < ROOTS; ++i) data.repos.emplace(tq::NativePath(root_text(i)), tq::RepoState{});
    return data;
}

void record(benchmark::State& state, const tq::WatchEvent& event) {
    auto data = state_with_roots();
    for (auto _ : state) {
        tq::record_event_paths(data, event);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * event.paths.size()));
}

// The same file changing again: the path is already in the set.
void BM_record_event_paths_1000_roots(benchmark::State& state) {
    tq::WatchEvent event;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        event.paths.push_back(root_text(static_cast<int>(i * 7 % ROOTS)) + "/src/module/file_" + std::to_string(i) + ".c");
    }
    record(state, event);
}
BENCHMARK(BM_record_event_paths_1000_roots)->Arg(1)->Arg(64);

void BM_record_event_paths_1000_roots_outside(benchmark::State& state) {
    record(state, tq::WatchEvent{{"/var/tmp/build/output.o"}, false});
}
BENCHMARK(BM_record_event_paths_1000_roots_outside);

void BM_record_event_paths_1000_roots_ignored(benchmark::State& state) {
    record(state, tq::WatchEvent{{root_text(500) + "/.git/index.lock"}, false});
}
BENCHMARK(BM_record_event_paths_1000_roots_ignored);

}  // namespace
