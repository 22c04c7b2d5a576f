/*
 * Sorts a private copy of the samples and reads percentiles and extremes from it by position.
 */
#include "latency_summary.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tq::bench {
namespace {

double nearest_rank(const std::vector<double>& sorted, double percentile) {
    // Ranks count from 1: p99 of 150 samples is ceil(148.5) = 149, index 148. The list must not be
    // empty, which summarize_micros checks first.
    auto rank = static_cast<std::size_t>(std::ceil(percentile / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

nlohmann::json summarize_micros(std::vector<double> samples) {
    if (samples.empty()) return {{"count", 0}};
    std::sort(samples.begin(), samples.end());
    double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
    return {
        {"count", samples.size()},
        {"p50_us", nearest_rank(samples, 50)},
        {"p99_us", nearest_rank(samples, 99)},
        {"mean_us", sum / static_cast<double>(samples.size())},
        {"min_us", samples.front()},
        {"max_us", samples.back()},
    };
}

}  // namespace tq::bench
