// Times one small request, asked again and again every --interval-ms, while
// the server does long work of the watcher: a request on a connection of its
// own that waits for it (--slow-line, such as the first query of a large
// tree), or a burst of new files in new directories made by a thread of this
// program (--burst-dir). Probing ends once the slow request is answered or
// the burst is made. With --fresh every probe connects anew.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "latency_summary.hpp"
#include "line_stream.hpp"

namespace {

using tq::bench::Clock;
using tq::bench::LineStream;

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
}

// `files` empty files spread over `dirs` new directories below `parent`.
void make_burst(const std::string& parent, long dirs, long files) {
    for (long d = 0; d < dirs; ++d) {
        std::string directory = parent + "/burst-" + std::to_string(d);
        if (::mkdir(directory.c_str(), 0755) != 0) fail(directory + ": " + std::strerror(errno));
        for (long f = d; f < files; f += dirs) {
            std::string path = directory + "/new-" + std::to_string(f);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) fail(path + ": " + std::strerror(errno));
            ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_during --connect ADDRESS --probe-line LINE [--fresh] [--interval-ms N]"
                              " (--slow-line LINE | --burst-dir DIR [--dirs N] [--files N])");
    const std::string address = args.text("connect");
    const std::string probe_line = args.text("probe-line") + "\n";
    const bool fresh = args.has("fresh");
    const auto interval = std::chrono::milliseconds(args.number("interval-ms", 5));

    std::atomic<bool> is_working = true;
    std::string slow_answer;
    Clock::time_point started = Clock::now();
    double work_ms = 0;
    std::thread worker;
    std::optional<LineStream> slow;
    if (args.has("slow-line")) {
        slow = LineStream::connect(address);
        if (!slow || !slow->send(args.text("slow-line") + "\n")) fail("cannot send the slow request");
        worker = std::thread([&] {
            if (!slow->read_line(slow_answer)) fail("no answer to the slow request");
            work_ms = tq::bench::micros_between(started, Clock::now()) / 1000;
            is_working = false;
        });
    } else {
        const std::string parent = args.text("burst-dir");
        const long dirs = args.number("dirs", 20);
        const long files = args.number("files", 20000);
        worker = std::thread([&, parent, dirs, files] {
            make_burst(parent, dirs, files);
            work_ms = tq::bench::micros_between(started, Clock::now()) / 1000;
            is_working = false;
        });
    }

    std::vector<double> samples;
    std::optional<LineStream> probe;
    std::string answer;
    std::string first_answer;
    for (auto next = Clock::now(); is_working; next += interval) {
        std::this_thread::sleep_until(next);
        auto start = Clock::now();
        if (fresh || !probe) probe = LineStream::connect(address);
        if (!probe || !probe->send(probe_line) || !probe->read_line(answer)) fail("no answer to a probe");
        if (fresh) probe.reset();
        samples.push_back(tq::bench::micros_between(start, Clock::now()));
        if (first_answer.empty()) first_answer = answer.substr(0, 200);
    }
    worker.join();
    if (samples.empty()) fail("the work ended before the first probe");
    nlohmann::json out = {{"latency", tq::bench::summarize_micros(samples)},
                          {"probes", samples.size()},
                          {"work_ms", work_ms},
                          {"first_answer", first_answer},
                          {"slow_answer", slow_answer.substr(0, 200)}};
    std::cout << out.dump() << "\n";
    return 0;
}
