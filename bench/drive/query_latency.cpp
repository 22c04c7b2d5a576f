// Sends one request line again and again and reports the round-trip times:
// on one persistent connection, on a fresh connection per request (--fresh),
// or as a client's status from cold (--endpoint-file): read the discovery
// file, connect, QueryDirty, close.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "latency_summary.hpp"
#include "line_stream.hpp"
#include "request_line.hpp"

namespace {

using tq::bench::LineStream;

constexpr std::size_t SHOWN_RESPONSE_BYTES = 200;

struct Target {
    std::string address;
    std::string line;
};

// What a client does first on every status: find the daemon and its nonce.
Target read_discovery_file(const std::string& path, const std::string& repo_root) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    auto record = nlohmann::json::parse(text.str());
    nlohmann::json line = {{"nonce", record.at("nonce")}, {"command", {{"QueryDirty", {{"repo_root", repo_root}}}}}};
    return {record.at("addr").get<std::string>(), line.dump() + "\n"};
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_query (--connect ADDRESS (--line TEXT | --line-size N) [--fresh] |"
                              " --endpoint-file FILE --repo-root DIR) [--iterations N] [--warmup N]");
    long iterations = args.number("iterations", 1000);
    long warmup = args.number("warmup", std::max(50L, iterations / 10));
    bool cold = args.has("endpoint-file");
    bool fresh = cold || args.has("fresh");
    Target fixed;
    if (!cold) fixed = {args.text("connect"), tq::bench::request_line(args)};

    std::optional<LineStream> persistent;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    std::string response, first_response;
    for (long i = -warmup; i < iterations; ++i) {
        auto start = tq::bench::Clock::now();
        Target target = cold ? read_discovery_file(args.text("endpoint-file"), args.text("repo-root")) : fixed;
        if (fresh || !persistent) persistent = LineStream::connect(target.address);
        if (!persistent) fail("cannot connect to " + target.address);
        if (!persistent->send(target.line) || !persistent->read_line(response)) fail("no response");
        if (fresh) persistent.reset();
        auto end = tq::bench::Clock::now();
        if (i >= 0) samples.push_back(tq::bench::micros_between(start, end));
        if (first_response.empty()) first_response = response.substr(0, SHOWN_RESPONSE_BYTES);
    }
    nlohmann::json out = {{"latency", tq::bench::summarize_micros(std::move(samples))},
                          {"response_bytes", response.size() + 1},
                          {"first_response", first_response},
                          {"last_response", response.substr(0, SHOWN_RESPONSE_BYTES)}};
    std::cout << out.dump() << "\n";
    return 0;
}
