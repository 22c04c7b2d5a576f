// Many clients at once, each on its own persistent connection, each sending
// its next request as soon as the previous answer arrived, for a fixed time.
// Reports the requests per second of all clients together and the latency of
// every single request.

#include <atomic>
#include <barrier>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "latency_summary.hpp"
#include "line_stream.hpp"
#include "request_line.hpp"

// Client threads and the main thread meet at a barrier, then the clients send and read on their
// own connections until a shared deadline. The main thread stores that deadline before it arrives,
// so a client that passes the barrier reads the final value. Each client writes to its own slot of
// samples, so the slots need no lock and are merged after the joins.
int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_concurrent --connect ADDRESS (--line TEXT | --line-size N)"
                              " [--clients N] [--seconds S]");
    std::string address = args.text("connect");
    std::string line = tq::bench::request_line(args);
    auto clients = static_cast<std::size_t>(args.number("clients", 100));
    auto duration = std::chrono::duration<double>(args.real("seconds", 3.0));

    std::vector<std::vector<double>> samples(clients);
    std::atomic<long> failures{0};
    std::atomic<tq::bench::Clock::rep> deadline{0};
    // The extra place is for the main thread: with the default 100 clients, the 101st arrival
    // opens the barrier.
    std::barrier start_together(static_cast<std::ptrdiff_t>(clients + 1));
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto stream = tq::bench::LineStream::connect(address);
            // Arriving comes before the check of the connection: a client that failed to connect
            // and left early would keep the others waiting here.
            start_together.arrive_and_wait();
            if (!stream) {
                failures.fetch_add(1);
                return;
            }
            auto end = tq::bench::Clock::time_point(tq::bench::Clock::duration(deadline.load()));
            std::string response;
            for (auto now = tq::bench::Clock::now(); now < end;) {
                if (!stream->has_room_for(line)) {
                    stream = tq::bench::LineStream::connect(address);
                    if (!stream) {
                        failures.fetch_add(1);
                        return;
                    }
                    // Restarting the clock keeps the reconnect out of the next sample, though its
                    // time still counts towards the deadline.
                    now = tq::bench::Clock::now();
                }
                if (!stream->send(line) || !stream->read_line(response)) {
                    // A failed client stops here, so it adds at most one failure, and its earlier
                    // samples stay in the result.
                    failures.fetch_add(1);
                    return;
                }
                auto done = tq::bench::Clock::now();
                samples[c].push_back(tq::bench::micros_between(now, done));
                now = done;
            }
        });
    }
    auto begin = tq::bench::Clock::now();
    deadline.store((begin + std::chrono::duration_cast<tq::bench::Clock::duration>(duration)).time_since_epoch().count());
    start_together.arrive_and_wait();
    for (auto& thread : threads) thread.join();
    // Taken after the joins, since a request sent before the deadline may be answered after it:
    // with 3 seconds asked and the last answer at 3.1, the rate is divided by at least 3.1.
    double elapsed = std::chrono::duration<double>(tq::bench::Clock::now() - begin).count();

    std::vector<double> all;
    for (auto& one : samples) all.insert(all.end(), one.begin(), one.end());
    // Braced lists are evaluated left to right, so both uses of all.size() come before the move
    // empties the vector.
    nlohmann::json out = {{"clients", clients},
                          {"failures", failures.load()},
                          {"requests", all.size()},
                          {"queries_per_second", static_cast<double>(all.size()) / elapsed},
                          {"latency", tq::bench::summarize_micros(std::move(all))}};
    std::cout << out.dump() << "\n";
    return 0;
}
