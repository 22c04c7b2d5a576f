// Sends one request line again and again and reports the round-trip times:
// on one persistent connection, on a fresh connection per request (--fresh),
// or as a client's status from cold (--endpoint-file): read the discovery
// file, connect, QueryDirty, close.
//
// With --baseline ADDRESS --baseline-line-size N, every request is followed
// by one to the echo server with a line of N bytes, the same way (persistent
// or fresh). Both series then meet the same machine: on a shared virtual
// machine, how fast a sleeping thread wakes changes from second to second,
// and only ratios of interleaved series hold still.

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
// Idle cores of a virtual machine answer their first wake-ups slowly.
constexpr auto WARMUP_TIME = std::chrono::milliseconds(200);

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
}

// One server asked again and again, with its own connection and samples.
class Series {
public:
    Series(std::string address, std::string line, bool fresh)
        : address_(std::move(address)), line_(std::move(line)), fresh_(fresh) {}

    // A client's status from cold: the discovery file is read afresh for
    // every request, for the address and the nonce.
    void read_discovery_file_each_time(std::string path, std::string repo_root) {
        discovery_file_ = std::move(path);
        repo_root_ = std::move(repo_root);
    }

    double round_trip() {
        // A new connection before the daemon's per-connection budget runs
        // out, outside the timed part: "persistent" means as long as allowed.
        if (stream_ && !stream_->has_room_for(line_)) stream_.reset();
        auto start = tq::bench::Clock::now();
        if (!discovery_file_.empty()) read_discovery_file();
        if (fresh_ || !stream_) stream_ = LineStream::connect(address_);
        if (!stream_) fail("cannot connect to " + address_);
        if (!stream_->send(line_) || !stream_->read_line(response_)) fail("no response from " + address_);
        if (fresh_) stream_.reset();
        auto end = tq::bench::Clock::now();
        if (first_response_.empty()) first_response_ = response_.substr(0, SHOWN_RESPONSE_BYTES);
        ++requests_sent_;
        return tq::bench::micros_between(start, end);
    }

    void record() { samples_.push_back(round_trip()); }

    nlohmann::json summary() {
        return {{"latency", tq::bench::summarize_micros(std::move(samples_))},
                {"response_bytes", response_.size() + 1},
                {"requests_sent", requests_sent_},
                {"first_response", first_response_},
                {"last_response", response_.substr(0, SHOWN_RESPONSE_BYTES)}};
    }

private:
    void read_discovery_file() {
        std::ifstream file(discovery_file_);
        std::stringstream text;
        text << file.rdbuf();
        auto record = nlohmann::json::parse(text.str());
        address_ = record.at("addr").get<std::string>();
        nlohmann::json line = {{"nonce", record.at("nonce")},
                               {"command", {{"QueryDirty", {{"repo_root", repo_root_}}}}}};
        line_ = line.dump() + "\n";
    }

    std::string address_;
    std::string line_;
    bool fresh_;
    std::string discovery_file_;
    std::string repo_root_;
    std::optional<LineStream> stream_;
    std::string response_, first_response_;
    std::vector<double> samples_;
    long requests_sent_ = 0;  // warm-up included
};

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_query (--connect ADDRESS (--line TEXT | --line-size N) |"
                              " --endpoint-file FILE --repo-root DIR) [--fresh]"
                              " [--baseline ADDRESS --baseline-line-size N] [--iterations N] [--warmup N]");
    long iterations = args.number("iterations", 1000);
    long warmup = args.number("warmup", std::max(50L, iterations / 10));
    bool cold = args.has("endpoint-file");
    bool fresh = cold || args.has("fresh");

    std::vector<Series> series;
    if (cold) {
        series.emplace_back("", "", true);
        series.back().read_discovery_file_each_time(args.text("endpoint-file"), args.text("repo-root"));
    } else {
        series.emplace_back(args.text("connect"), tq::bench::request_line(args), fresh);
    }
    if (args.has("baseline")) {
        series.emplace_back(args.text("baseline"), tq::bench::sized_line(args.number("baseline-line-size")), fresh);
    }

    auto warm_until = tq::bench::Clock::now() + WARMUP_TIME;
    for (long i = 0; i < warmup || tq::bench::Clock::now() < warm_until; ++i) {
        for (auto& one : series) one.round_trip();
    }
    for (long i = 0; i < iterations; ++i) {
        for (auto& one : series) one.record();
    }
    nlohmann::json out = series.front().summary();
    if (series.size() > 1) out["baseline"] = series.back().summary();
    std::cout << out.dump() << "\n";
    return 0;
}
