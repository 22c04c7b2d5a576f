#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/random.hpp"

namespace tq::platform {
namespace {

TEST(FillRandomTest, FillsEveryByteAndNeverRepeats) {
    std::vector<std::byte> first(100000);
    std::vector<std::byte> second(first.size());
    ASSERT_TRUE(fill_random(first));
    ASSERT_TRUE(fill_random(second));
    EXPECT_NE(first, second);
    // Every byte value turns up in 100,000 random bytes; a buffer filled only
    // in part would leave many zeros behind and some values missing.
    std::array<bool, 256> seen{};
    for (std::byte b : first) seen[std::to_integer<unsigned>(b)] = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
    auto tail_zeros = std::count(first.end() - 64, first.end(), std::byte{0});
    EXPECT_LT(tail_zeros, 8);
}

TEST(FillRandomTest, AnEmptyBufferSucceeds) { EXPECT_TRUE(fill_random({})); }

}  // namespace
}  // namespace tq::platform

#endif
