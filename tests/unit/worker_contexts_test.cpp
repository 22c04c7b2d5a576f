/*
 * Checks, row by row from a table, how worker_count turns an optional limit and a thread count
 * into a number of workers.
 */
#include "server/worker_contexts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tq {
namespace {

TEST(WorkerCountTest, OnePerHardwareThreadUnlessTheirReactorsCrowdTheLimit) {
    struct Case {
        std::string name;
        std::optional<std::size_t> limit;
        std::size_t hardware_threads;
        std::size_t workers;
    };
    // With 15 threads, a limit of 64 cuts the workers to 2; the result stays at least 1, even for
    // zero threads.
    const std::vector<Case> cases{
        {"no limit", std::nullopt, 15, 15},
        {"a limit of 1,024", 1024, 15, 15},
        {"a limit of 64", 64, 15, 2},
        {"a limit too low for even one", 16, 15, 1},
        {"no hardware thread reported", 1024, 0, 1},
    };
    // EXPECT lets later rows run after a mismatch, and the name tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(worker_count(c.limit, c.hardware_threads), c.workers) << c.name;
}

}  // namespace
}  // namespace tq
