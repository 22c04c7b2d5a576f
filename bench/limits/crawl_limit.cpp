// The floor under the crawl to ready: list every directory of a tree with
// readdir, taking directories from d_type without a stat of any file, and add
// an inotify watch to each. Also timed without the watches, to show what the
// listing alone costs. Prints the best and the median of the repeats.

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "latency_summary.hpp"

namespace {

constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_directory(const std::string& parent, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat info {};
    std::string path = parent + "/" + entry->d_name;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the number of directories visited, or -1 when a watch failed.
long crawl(const std::string& root, int inotify_fd) {
    std::vector<std::string> pending{root};
    long visited = 0;
    while (!pending.empty()) {
        std::string directory = std::move(pending.back());
        pending.pop_back();
        // The watch comes before the listing, so nothing created meanwhile is missed.
        if (inotify_fd >= 0 && ::inotify_add_watch(inotify_fd, directory.c_str(), WATCH_MASK) < 0) return -1;
        DIR* stream = ::opendir(directory.c_str());
        if (stream == nullptr) continue;
        ++visited;
        while (const dirent* entry = ::readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            if (is_directory(directory, entry)) pending.push_back(directory + "/" + entry->d_name);
        }
        ::closedir(stream);
    }
    return visited;
}

nlohmann::json best_and_median(std::vector<double> millis) {
    std::sort(millis.begin(), millis.end());
    return {{"best_ms", millis.front()}, {"median_ms", millis[millis.size() / 2]}};
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv, "tq_bench_crawl [--repeat N] DIR");
    std::string root = args.operand(0);
    long repeat = std::max(1L, args.number("repeat", 3));
    std::vector<double> walk_ms, walk_watch_ms;
    long directories = 0;
    for (long i = 0; i < repeat; ++i) {
        auto start = tq::bench::Clock::now();
        directories = crawl(root, -1);
        walk_ms.push_back(tq::bench::micros_between(start, tq::bench::Clock::now()) / 1000.0);

        int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        start = tq::bench::Clock::now();
        long watched = crawl(root, fd);
        walk_watch_ms.push_back(tq::bench::micros_between(start, tq::bench::Clock::now()) / 1000.0);
        ::close(fd);
        if (watched < 0) {
            std::cerr << "inotify_add_watch: " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    nlohmann::json out = {{"directories", directories},
                          {"walk", best_and_median(walk_ms)},
                          {"walk_and_watch", best_and_median(walk_watch_ms)}};
    std::cout << out.dump() << "\n";
    return 0;
}
