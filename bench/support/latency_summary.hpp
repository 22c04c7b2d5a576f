#pragma once

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::bench {

using Clock = std::chrono::steady_clock;

// Microseconds between two instants, as the figures are reported.
inline double micros_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// p50, p99 (nearest rank), mean, min and max of samples in microseconds,
// under the keys the harness reads.
nlohmann::json summarize_micros(std::vector<double> samples);

}  // namespace tq::bench
