/*
 * Checks how roots are dropped from a bare StateData: reading the two bounds from text, taking out
 * the roots that have reached one, working out when the next root will, and calling back when that
 * moment may move closer. Times are set by hand around a fixed `now`, so nothing here sleeps or
 * needs a watcher. An idle bound of zero means a root is never dropped for being idle, while the
 * lost bound still applies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "daemon/forget_settings.hpp"
#include "tracking/forget_roots.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ForgetCase {
    const char* name;
    Clock::duration asked_ago;
    std::optional<Clock::duration> lost_ago;  // nothing: its watch is in place
    Clock::duration idle_bound;
    bool is_forgotten;
};

// googletest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class TakeForgottenRootsTest : public testing::TestWithParam<ForgetCase> {};

TEST_P(TakeForgottenRootsTest, ErasesTheRecordOfAForgottenRootAndGivesItsText) {
    // Far enough from the clock's epoch that the largest age in the table, 900h, still gives a
    // time after it.
    const Clock::time_point now{1000h};
    const ForgetBounds bounds{GetParam().idle_bound, 5min};
    // The trailing slash must come back in the result, so the text handed out is the one the
    // record was made with, not a tidied spelling.
    const NativeString spelled = native_from_utf8("/r/app/");
    StateData data;
    RepoState& repo = data.repos[NativePath(spelled)];
    repo.last_asked = now - GetParam().asked_ago;
    // The flags are set for a lost root alone, whereas lost_since is filled in for both kinds. The
    // last row relies on this: its loss lies 100h back, far beyond 5min, yet the root stays
    // because no flag says it is lost now.
    if (GetParam().lost_ago) {
        repo.needs_rewatch = true;
        repo.needs_rescan = true;
    }
    // A root registered again keeps the time of its earlier loss.
    repo.lost_since = now - GetParam().lost_ago.value_or(100h);
    // Asked at `now`, so it has been idle for no time and must outlive the pass in every row.
    data.repos[NativePath(native_from_utf8("/r/kept"))].last_asked = now;

    // A bound counts as reached when the age equals it: 10h idle against 10h goes and 9h stays;
    // lost for 5min goes and 4min stays.
    auto forgotten = take_forgotten_roots(data, bounds, now);
    if (GetParam().is_forgotten) {
        EXPECT_THAT(forgotten, testing::ElementsAre(spelled));
        EXPECT_EQ(data.repos.count(NativePath(spelled)), 0u);
        // The counter moves for a pass that took a root, and stays at 0 for one that found none.
        EXPECT_EQ(data.forget_passes, 1u);
    } else {
        EXPECT_THAT(forgotten, testing::IsEmpty());
        EXPECT_EQ(data.repos.count(NativePath(spelled)), 1u);
        EXPECT_EQ(data.forget_passes, 0u);
    }
    EXPECT_EQ(data.repos.count(NativePath(native_from_utf8("/r/kept"))), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeForgottenRootsTest,
    testing::Values(ForgetCase{"AskedWithinTheIdleBound", 9h, std::nullopt, 10h, false},
                    ForgetCase{"IdleForTheBound", 10h, std::nullopt, 10h, true},
                    ForgetCase{"NeverIdleWhenTheBoundIsZero", 900h, std::nullopt, 0h, false},
                    ForgetCase{"LostForTheBound", 1min, 5min, 10h, true},
                    ForgetCase{"LostRecently", 1min, 4min, 10h, false},
                    ForgetCase{"LostLongAgoAndRegisteredAgain", 1min, std::nullopt, 10h, false}),
    [](const testing::TestParamInfo<ForgetCase>& info) { return info.param.name; });

struct BoundsCase {
    const char* name;
    std::optional<std::string> idle_hours;
    std::optional<std::string> lost_seconds;
    std::optional<ForgetBounds> expected;  // nothing: refused
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class ParseForgetBoundsTest : public testing::TestWithParam<BoundsCase> {};

TEST_P(ParseForgetBoundsTest, ReadsHoursAndSecondsOrRefusesTheValue) {
    auto bounds = parse_forget_bounds(GetParam().idle_hours, GetParam().lost_seconds);
    if (!GetParam().expected) {
        ASSERT_FALSE(bounds);
        // The message must quote the refused value, the hours if given and otherwise the seconds:
        // "12h" in one row, "soon" in another.
        EXPECT_THAT(bounds.error().message(), testing::HasSubstr("\"" + GetParam().idle_hours.value_or(
                                                                          GetParam().lost_seconds.value_or("")) + "\""));
        return;
    }
    ASSERT_TRUE(bounds) << bounds.error().message();
    EXPECT_EQ(bounds->idle, GetParam().expected->idle);
    EXPECT_EQ(bounds->lost, GetParam().expected->lost);
}

// A bound left unset gets its default, 168h or 5min. Fractions are kept, so 0.5 hours gives 30min.
// An empty string is refused rather than read as unset, and 1e30 is a finite number but more hours
// than a 64-bit count of nanoseconds can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseForgetBoundsTest,
    testing::Values(BoundsCase{"Unset", std::nullopt, std::nullopt, ForgetBounds{168h, 5min}},
                    BoundsCase{"WholeHours", "12", std::nullopt, ForgetBounds{12h, 5min}},
                    BoundsCase{"FractionOfAnHour", "0.5", "2", ForgetBounds{30min, 2s}},
                    BoundsCase{"ZeroKeepsEveryRoot", "0", std::nullopt, ForgetBounds{0h, 5min}},
                    BoundsCase{"Empty", "", std::nullopt, std::nullopt},
                    BoundsCase{"Unit", "12h", std::nullopt, std::nullopt},
                    BoundsCase{"Negative", "-1", std::nullopt, std::nullopt},
                    BoundsCase{"Infinite", "inf", std::nullopt, std::nullopt},
                    BoundsCase{"LongerThanAnyRun", "1e30", std::nullopt, std::nullopt},
                    BoundsCase{"LostNotANumber", std::nullopt, "soon", std::nullopt}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

// The pass sleeps until the first root left could be forgotten: the sooner
// of each root's idle bound and, for a lost root, its lost bound.
struct NextForgetCase {
    const char* name;
    Clock::duration idle_bound;
    std::optional<Clock::duration> lost_ago;  // of the root asked 1h ago
    // Nothing: no root left can reach a bound, so there is no time to wait for.
    std::optional<Clock::duration> expected_in;
};

void PrintTo(const NextForgetCase& c, std::ostream* os) { *os << c.name; }

class NextForgetTimeTest : public testing::TestWithParam<NextForgetCase> {};

TEST_P(NextForgetTimeTest, IsTheSoonestBoundOfTheRootsLeft) {
    const Clock::time_point now{1000h};
    StateData data;
    // With a bound of 168h this root is due in 165h, ahead of /r/asked, which is due in 167h.
    data.repos[NativePath(native_from_utf8("/r/old"))].last_asked = now - 3h;
    RepoState& asked = data.repos[NativePath(native_from_utf8("/r/asked"))];
    asked.last_asked = now - 1h;
    // A root lost 2min ago is due in 3min, which beats 165h. With the idle bound at zero the lost
    // bound alone counts: 1min ago gives 4min.
    if (GetParam().lost_ago) {
        asked.needs_rewatch = true;
        asked.lost_since = now - *GetParam().lost_ago;
    }
    auto next = next_forget_time(data, ForgetBounds{GetParam().idle_bound, 5min});
    ASSERT_EQ(next.has_value(), GetParam().expected_in.has_value());
    if (next) {
        EXPECT_EQ(*next - now, *GetParam().expected_in);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextForgetTimeTest,
    testing::Values(NextForgetCase{"OldestAskedGoesFirst", 168h, std::nullopt, 165h},
                    NextForgetCase{"LostRootGoesAtItsLostBound", 168h, 2min, 3min},
                    NextForgetCase{"KeptForEverUnlessLost", 0h, std::nullopt, std::nullopt},
                    NextForgetCase{"KeptForEverButLost", 0h, 1min, 4min}),
    [](const testing::TestParamInfo<NextForgetCase>& info) { return info.param.name; });

TEST(NextForgetTimeTest, NoRootsNoPass) {
    EXPECT_EQ(next_forget_time(StateData{}, ForgetBounds{168h, 5min}), std::nullopt);
}

// What could make a root forgettable sooner than the pass planned wakes it:
// the first record, while the pass sleeps for ever, and each loss of a root.
TEST(ForgetSoonerTest, FirstRecordAndEachLossWakeThePass) {
    StateData data;
    int wakes = 0;
    data.forget_sooner = [&] { ++wakes; };
    // The reference is used again after two more calls on the same data, so adding records must
    // leave earlier ones where they are.
    RepoState& first = find_or_add_record(data, NativePath(native_from_utf8("/r/a"))).first->second;
    EXPECT_EQ(wakes, 1);
    find_or_add_record(data, NativePath(native_from_utf8("/r/b")));
    find_or_add_record(data, NativePath(native_from_utf8("/r/a")));
    EXPECT_EQ(wakes, 1);
    mark_watch_lost(data, first);
    EXPECT_EQ(wakes, 2);
    // Already lost: its bound runs from the first loss.
    mark_watch_lost(data, first);
    EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace tq
