// Writes a new file and queries at once, trial after trial: every answer must
// already hold the file. The same query repeated right after, with nothing
// left queued, gives the cost of the query alone; the difference between the
// two is what the server pays to take the pending change in before answering.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "change_protocol.hpp"
#include "latency_summary.hpp"
#include "line_stream.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
}

bool write_new_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, "changed\n", 8) == 8;
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_write_query --connect ADDRESS --protocol tq|watchman [--nonce N] --root DIR"
                              " --dir RELATIVE_DIR [--trials N]");
    auto protocol = tq::bench::make_change_protocol(args);
    std::string root = args.text("root");
    std::string directory = args.text("dir");
    long trials = args.number("trials", 1000);
    auto stream = tq::bench::LineStream::connect(args.text("connect"));
    if (!stream) fail("cannot connect");

    std::vector<double> after_write, nothing_pending;
    long held = 0;
    std::string response;
    for (long i = 0; i < trials; ++i) {
        if (!protocol->start(*stream)) fail("cannot set the starting point");
        std::string relative = directory + "/written-" + std::to_string(i);
        if (!write_new_file(root + "/" + relative)) fail(relative + ": " + std::strerror(errno));

        auto start = tq::bench::Clock::now();
        if (!stream->send(protocol->query_line()) || !stream->read_line(response)) fail("no response");
        after_write.push_back(tq::bench::micros_between(start, tq::bench::Clock::now()));
        auto answer = protocol->parse(response);
        if (std::find(answer.paths.begin(), answer.paths.end(), relative) != answer.paths.end()) ++held;

        start = tq::bench::Clock::now();
        if (!stream->send(protocol->query_line()) || !stream->read_line(response)) fail("no response");
        nothing_pending.push_back(tq::bench::micros_between(start, tq::bench::Clock::now()));
    }
    auto after = tq::bench::summarize_micros(std::move(after_write));
    auto alone = tq::bench::summarize_micros(std::move(nothing_pending));
    nlohmann::json out = {{"trials", trials},
                          {"held", held},
                          {"after_write", after},
                          {"nothing_pending", alone},
                          {"drain_cost_p50_us", after["p50_us"].get<double>() - alone["p50_us"].get<double>()}};
    std::cout << out.dump() << "\n";
    return 0;
}
