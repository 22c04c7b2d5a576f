#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tracking/forget_roots.hpp"

namespace tq {

// Hours without a command naming a root before it is forgotten; a fraction
// is allowed, 0 keeps every root for the whole run.
inline constexpr std::string_view IDLE_ROOT_HOURS_VARIABLE = "TQ_IDLE_ROOT_HOURS";
inline constexpr double DEFAULT_IDLE_ROOT_HOURS = 7 * 24;
// A test seam: seconds a lost root is kept; fixed otherwise.
inline constexpr std::string_view LOST_ROOT_SECONDS_VARIABLE = "TQ_TEST_LOST_ROOT_SECONDS";
inline constexpr double DEFAULT_LOST_ROOT_SECONDS = 5 * 60;

// The bounds from the variables' values (nothing: unset). The error names
// the variable and the value it refuses.
Result<ForgetBounds> parse_forget_bounds(const std::optional<std::string>& idle_hours,
                                         const std::optional<std::string>& lost_seconds);

// The same, from this process's environment.
Result<ForgetBounds> forget_bounds_from_environment();

}  // namespace tq
