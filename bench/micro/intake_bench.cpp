// One watcher delivery with many roots registered: each event path is looked
// up by its leading parts, under the state lock, so this bounds how long a
// query can wait behind the watcher, and it should not grow with the roots.

#include <benchmark/benchmark.h>

#include <string>

#include "tracking/event_intake.hpp"

namespace {

std::string root_text(std::int64_t i) { return "/home/user/src/repo_" + std::to_string(i); }

tq::StateData state_with_roots(std::int64_t roots) {
    tq::StateData data;
    for (std::int64_t i = 0; i < roots; ++i) data.repos.emplace(tq::NativePath(root_text(i)), tq::RepoState{});
    return data;
}

void record(benchmark::State& state, std::int64_t roots, const tq::WatchEvent& event) {
    auto data = state_with_roots(roots);
    for (auto _ : state) {
        tq::record_event_paths(data, event);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * event.paths.size()));
}

// Arguments: roots, paths. The same files changing again: each path is
// already in its root's set.
void BM_record_event_paths(benchmark::State& state) {
    const std::int64_t roots = state.range(0);
    tq::WatchEvent event;
    for (std::int64_t i = 0; i < state.range(1); ++i) {
        event.paths.push_back(root_text(i * 7 % roots) + "/src/module/file_" + std::to_string(i) + ".c");
    }
    record(state, roots, event);
}
BENCHMARK(BM_record_event_paths)->ArgsProduct({{1, 1000, 10000}, {1, 64}});

void BM_record_event_paths_outside(benchmark::State& state) {
    record(state, state.range(0), tq::WatchEvent{{"/var/tmp/build/output.o"}, false});
}
BENCHMARK(BM_record_event_paths_outside)->Arg(1)->Arg(1000);

void BM_record_event_paths_ignored(benchmark::State& state) {
    record(state, state.range(0), tq::WatchEvent{{root_text(0) + "/.git/index.lock"}, false});
}
BENCHMARK(BM_record_event_paths_ignored)->Arg(1)->Arg(1000);

}  // namespace
