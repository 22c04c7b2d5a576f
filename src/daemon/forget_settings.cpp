/*
 * Reads the two bounds for forgetting roots from optional texts, or from the environment, and
 * converts them to steady-clock durations, with a default for each one that is unset.
 */
#include "daemon/forget_settings.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/environment.hpp"

namespace tq {

namespace {

// Ten years: longer than any run, short enough for the clock's type.
constexpr double LONGEST_SECONDS = 10 * 365 * 24 * 3600.0;

// The whole text must be a number: "12h", " 5" and "" are refused, and so are "inf" and "nan",
// which from_chars accepts. An idle value of "0.5" gives 0.5 * 3600 = 1800 seconds; the limit is
// 87600 hours.
Result<std::chrono::steady_clock::duration> parse_duration(std::string_view variable,
                                                           const std::optional<std::string>& text,
                                                           double fallback, double seconds_per_unit) {
    double value = fallback;
    if (text) {
        const char* end = text->data() + text->size();
        auto [stop, error] = std::from_chars(text->data(), end, value);
        if (error != std::errc() || stop != end || !std::isfinite(value) || value < 0 ||
            value * seconds_per_unit > LONGEST_SECONDS) {
            // A factor of 1 selects the word "seconds"; any other factor reads as "hours".
            return Error(std::string(variable) + " must be a number of " +
                         (seconds_per_unit == 1 ? "seconds" : "hours") + " from 0, not \"" + *text + "\"");
        }
    }
    // The cast drops any fraction of a clock tick; the limit above keeps a given value within the
    // tick count's range.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value * seconds_per_unit));
}

std::optional<std::string> variable_text(std::string_view name) {
    auto value = platform::environment_variable(name);
    if (!value) return std::nullopt;
    return native_to_utf8_lossy(*value);
}

}  // namespace

Result<ForgetBounds> parse_forget_bounds(const std::optional<std::string>& idle_hours,
                                         const std::optional<std::string>& lost_seconds) {
    // Idle hours are checked first, so when both texts are bad only that error is returned.
    auto idle = parse_duration(IDLE_ROOT_HOURS_VARIABLE, idle_hours, DEFAULT_IDLE_ROOT_HOURS, 3600);
    if (!idle) return std::move(idle).error();
    auto lost = parse_duration(LOST_ROOT_SECONDS_VARIABLE, lost_seconds, DEFAULT_LOST_ROOT_SECONDS, 1);
    if (!lost) return std::move(lost).error();
    return ForgetBounds{*idle, *lost};
}

Result<ForgetBounds> forget_bounds_from_environment() {
    return parse_forget_bounds(variable_text(IDLE_ROOT_HOURS_VARIABLE), variable_text(LOST_ROOT_SECONDS_VARIABLE));
}

}  // namespace tq
