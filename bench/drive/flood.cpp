// Creates many files in new directories as fast as one thread can, then
// queries until every one of them is listed, the server says it lost track
// (and the client must rescan), or the time runs out. A run that ends with
// paths missing and no such signal is a silent miss.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "change_protocol.hpp"
#include "latency_summary.hpp"
#include "line_stream.hpp"

namespace {

// Creating the files also fills a set of expected paths, and each answer is then counted against
// that set. The starting point is set on the same connection before the first mkdir, so the whole
// burst lies after it. The reported times share one start, taken just before creation, and a
// failed setup, creation or query ends the program with status 1 and no JSON.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
}

double seconds_since(tq::bench::Clock::time_point start) {
    return std::chrono::duration<double>(tq::bench::Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_flood --connect ADDRESS --protocol tq|watchman [--nonce N] --root DIR"
                              " --dir RELATIVE_DIR [--dirs N] [--files N] [--timeout S]");
    auto protocol = tq::bench::make_change_protocol(args);
    std::string root = args.text("root");
    std::string directory = args.text("dir");
    long dirs = args.number("dirs", 200);
    long files = args.number("files", 200000);
    double timeout = args.real("timeout", 120.0);
    auto stream = tq::bench::LineStream::connect(args.text("connect"));
    if (!stream) fail("cannot connect");
    if (!protocol->start(*stream)) fail("cannot set the starting point");

    std::unordered_set<std::string> expected;
    expected.reserve(static_cast<std::size_t>(files));
    auto start = tq::bench::Clock::now();
    for (long d = 0; d < dirs; ++d) {
        std::string relative_dir = directory + "/flood-" + std::to_string(d);
        // An existing directory counts as a failure too, so a repeated run needs a --dir without
        // the flood directories of the last one.
        if (::mkdir((root + "/" + relative_dir).c_str(), 0755) != 0) fail(relative_dir + ": " + std::strerror(errno));
        // Stepping by dirs deals the files out in turn: with 200 directories, flood-3 gets new-3,
        // new-203, new-403 and so on, 1000 of the default 200000. File numbers are therefore
        // unique across directories.
        for (long f = d; f < files; f += dirs) {
            std::string relative = relative_dir + "/new-" + std::to_string(f);
            int fd = ::open((root + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) fail(relative + ": " + std::strerror(errno));
            ::close(fd);
            // Kept relative to the root, the form in which the paths of an answer are compared.
            expected.insert(std::move(relative));
        }
    }
    double created_s = seconds_since(start);

    nlohmann::json out = {{"files", files}, {"dirs", dirs}, {"created_s", created_s}};
    long queries = 0;
    std::size_t listed = 0;
    for (;;) {
        auto answer = tq::bench::query_changes(*stream, *protocol);
        ++queries;
        if (!answer || !answer->understood) fail("no usable answer");
        // Counted afresh for each answer, so the final figure describes the last answer and not a
        // sum over queries. Paths outside the set, such as the new directories themselves, add 0.
        listed = 0;
        for (const auto& path : answer->paths) listed += expected.count(path);
        if (answer->must_rescan) {
            out["must_rescan"] = true;
            out["must_rescan_at_s"] = seconds_since(start);
        }
        if (listed == expected.size()) {
            out["all_listed_at_s"] = seconds_since(start);
            break;
        }
        // Checked after the full count, so an answer that both lists everything and asks for a
        // rescan records both times.
        if (answer->must_rescan) break;
        // The limit includes the creation time, but it is tested after a query, so even a creation
        // slower than the timeout gets one answer.
        if (seconds_since(start) > timeout) break;
    }
    out["queries"] = queries;
    out["listed"] = listed;
    // Here the presence of the key is the signal, so this must come before the next line adds a
    // false one; after it, silent_miss could not become true.
    out["silent_miss"] = !out.contains("must_rescan") && listed != expected.size();
    if (!out.contains("must_rescan")) out["must_rescan"] = false;
    std::cout << out.dump() << "\n";
    return 0;
}
