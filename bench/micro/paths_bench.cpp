// Path rules on the hot paths: parsing an event path, comparing and hashing
// record keys, and the leading-part test with its dirty-path text.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "tracking/path_rules.hpp"

namespace {

const tq::NativeString ROOT = "/home/user/src/app";
const tq::NativeString EVENT_PATH = "/home/user/src/app/src/module/deeper/file_name.c";

void BM_native_path_parse(benchmark::State& state) {
    for (auto _ : state) {
        tq::NativePath path(EVENT_PATH);
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_native_path_parse);

void BM_native_path_equal(benchmark::State& state) {
    tq::NativePath a(ROOT);
    tq::NativePath b("/home//user/src/./app/");  // the same root, spelled otherwise
    for (auto _ : state) {
        bool equal = a == b;
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(BM_native_path_equal);

void BM_native_path_unequal_same_length(benchmark::State& state) {
    tq::NativePath a(ROOT);
    tq::NativePath b("/home/user/src/apq");
    for (auto _ : state) {
        bool equal = a == b;
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(BM_native_path_unequal_same_length);

// What QueryDirty pays to find its record among many.
void BM_root_lookup(benchmark::State& state) {
    std::unordered_map<tq::NativePath, int, tq::NativePathHash> roots;
    for (std::int64_t i = 0; i < state.range(0); ++i) roots.emplace(tq::NativePath("/home/user/src/repo_" + std::to_string(i)), 0);
    tq::NativePath wanted("/home/user/src/repo_" + std::to_string(state.range(0) / 2));
    for (auto _ : state) {
        auto found = roots.find(wanted);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_root_lookup)->Arg(1)->Arg(1000);

void BM_relative_to_inside(benchmark::State& state) {
    tq::NativePath root(ROOT), path(EVENT_PATH);
    for (auto _ : state) {
        auto rel = path.relative_to(root);
        benchmark::DoNotOptimize(rel);
    }
}
BENCHMARK(BM_relative_to_inside);

// The common case for all but one root: not a leading part, no allocation.
void BM_relative_to_outside(benchmark::State& state) {
    tq::NativePath root("/home/user/src/other"), path(EVENT_PATH);
    for (auto _ : state) {
        auto rel = path.relative_to(root);
        benchmark::DoNotOptimize(rel);
    }
}
BENCHMARK(BM_relative_to_outside);

}  // namespace
