// The floor under write-then-query: how long after a file is written its
// event can be read from inotify, with a reader blocked in read() on another
// thread, as a watcher thread would be. The write (open, write, close) is
// timed alone too: the reader often has the event before close() returns.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "latency_summary.hpp"

// The main thread writes one file per trial and waits until the reader thread has counted its
// event, so the trials do not overlap. The reader passes its result through two atomics, a
// timestamp and a running count, and the count is what the main thread watches. Both durations of
// a trial begin at the same moment, just before open.
int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv, "tq_bench_inotify [--trials N] DIR");
    std::string directory = args.operand(0);
    long trials = args.number("trials", 1000);

    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE) < 0) {
        std::cerr << "inotify: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::atomic<long> events_read{0};
    std::atomic<tq::bench::Clock::rep> last_read{0};
    std::thread reader([&] {
        alignas(inotify_event) char buffer[4096];
        while (events_read.load() < trials) {
            ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0) return;
            // The clock is read before the events are walked, so parsing does not add to the
            // latency.
            auto now = tq::bench::Clock::now().time_since_epoch().count();
            long count = 0;
            for (ssize_t offset = 0; offset < got;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                // Records vary in size: len covers the name with its padding, so the next record
                // starts after the header plus len.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                ++count;
            }
            // The time must be stored before the count: the main thread takes a changed count as
            // proof that last_read belongs to this trial.
            last_read.store(now);
            events_read.fetch_add(count);
        }
    });

    std::vector<double> from_write, write_alone;
    for (long i = 0; i < trials; ++i) {
        // Sixteen names are reused in turn, so trial 16 truncates latency-0 again and the
        // directory stays small.
        std::string path = directory + "/latency-" + std::to_string(i % 16);
        // Read before the file is opened, because the event can arrive before close returns; a
        // later reading could already include it, and the wait below would not end.
        long before = events_read.load();
        auto start = tq::bench::Clock::now();
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 || ::write(file, "x\n", 2) != 2 || ::close(file) != 0) {
            std::cerr << path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        auto closed = tq::bench::Clock::now();
        // Spinning notices the count without a sleep and wake-up between trials; the latency
        // itself comes from the reader's clock.
        while (events_read.load() == before) {
        }
        auto read_at = tq::bench::Clock::time_point(tq::bench::Clock::duration(last_read.load()));
        from_write.push_back(tq::bench::micros_between(start, read_at));
        write_alone.push_back(tq::bench::micros_between(start, closed));
    }
    reader.join();
    // With fewer than 16 trials some names do not exist, and their failed unlink is ignored.
    for (int i = 0; i < 16; ++i) ::unlink((directory + "/latency-" + std::to_string(i)).c_str());
    nlohmann::json out = {{"write_to_read", tq::bench::summarize_micros(std::move(from_write))},
                          {"write_alone", tq::bench::summarize_micros(std::move(write_alone))}};
    std::cout << out.dump() << "\n";
    return 0;
}
