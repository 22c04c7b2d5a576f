// The two ends of every request: decoding the request line and encoding the
// answer into the connection's response buffer.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/decode.hpp"
#include "protocol/encode.hpp"

namespace {

// JSON string of 64 identical characters, shared by the lines below so that they differ only in
// their commands.
const std::string NONCE(64, 'a');

std::string query_line() {
    return R"({"nonce":")" + NONCE + R"(","command":{"QueryDirty":{"repo_root":"/home/user/src/app"}}})";
}

// Each path adds one quoted string to clean_paths. The comma goes before every path but the first,
// so 0 paths give [] and 2 paths give ["src/module/file_0.c","src/module/file_1.c"].
std::string prune_line(int paths) {
    std::string line = R"({"nonce":")" + NONCE + R"(","command":{"PruneClean":{"repo_root":"/home/user/src/app","clean_paths":[)";
    for (int i = 0; i < paths; ++i) line += (i ? ",\"" : "\"") + std::string("src/module/file_") + std::to_string(i) + ".c\"";
    return line + "]}}}";
}

// Members the decoder must check and skip without building them.
std::string line_with_skipped_members() {
    // The extra members stand before the nonce and inside the command, and one nests an array in
    // an object in an array.
    return R"({"version":3,"client":{"name":"tq","features":["a","b",{"c":[1,2.5e3,null,true]}]},"nonce":")" + NONCE +
           R"(","command":{"QueryDirty":{"repo_root":"/home/user/src/app","hint":[1,2,3]}}})";
}

// Callers build the line before the loop starts, so the loop times decoding alone. DoNotOptimize
// keeps the unused result from being dropped.
void decode(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto envelope = tq::protocol::decode_envelope(line);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_decode_query(benchmark::State& state) { decode(state, query_line()); }
void BM_decode_prune(benchmark::State& state) { decode(state, prune_line(static_cast<int>(state.range(0)))); }
void BM_decode_skipped_members(benchmark::State& state) { decode(state, line_with_skipped_members()); }
// The text before the nonce's value takes 10 bytes, so the cut at 60 keeps 50 of its 64 characters
// and the string never closes.
void BM_decode_malformed(benchmark::State& state) { decode(state, query_line().substr(0, 60)); }

BENCHMARK(BM_decode_query);
BENCHMARK(BM_decode_prune)->Arg(10)->Arg(1000);
BENCHMARK(BM_decode_skipped_members);
BENCHMARK(BM_decode_malformed);

// A fresh 128-byte buffer per answer, as the connection makes one.
void BM_encode_dirty_paths(benchmark::State& state) {
    tq::protocol::DirtyPaths dirty;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // The remainder spreads the files over 97 directories: i = 100 gives
        // src/module_3/file_100.c.
        dirty.paths.push_back("src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".c");
    }
    tq::protocol::DaemonResponse response = std::move(dirty);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        tq::protocol::encode_response(response, out);
        // Every pass encodes the same response, so the last size holds for all of them in the
        // throughput below.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_encode_dirty_paths)->Arg(0)->Arg(100)->Arg(10000);

// Paths that need escapes take the slow branch for every special byte.
void BM_encode_escaped_paths(benchmark::State& state) {
    tq::protocol::DirtyPaths dirty;
    // Each path holds four bytes that JSON must escape: two quotes, one backslash and one tab.
    for (int i = 0; i < 1000; ++i) dirty.paths.push_back("dir \"quoted\"\\back\tslash/file_" + std::to_string(i));
    tq::protocol::DaemonResponse response = std::move(dirty);
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        tq::protocol::encode_response(response, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_encode_escaped_paths);

void BM_encode_pong(benchmark::State& state) {
    // Two numbers and no list, so the cost of making the buffer weighs most here.
    tq::protocol::DaemonResponse response = tq::protocol::Pong{4242, 12};
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        tq::protocol::encode_response(response, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_encode_pong);

}  // namespace
