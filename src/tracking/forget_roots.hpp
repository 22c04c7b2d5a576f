#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/native_string.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {

class WatcherHandle;

// When roots are forgotten, so that a daemon that runs for weeks does not
// keep every root it was ever asked about.
struct ForgetBounds {
    // A root no client has named in a command for this long; zero: never.
    std::chrono::steady_clock::duration idle{};
    // A root whose own watch was lost and that no query registered again
    // for this long. Its next query would answer WarmingUp either way.
    std::chrono::steady_clock::duration lost{};
};

// Erases the records of the roots forgotten at `now` and gives the roots as
// their records were keyed. Needs the state lock held (the data proves it).
std::vector<NativeString> take_forgotten_roots(StateData& data, const ForgetBounds& bounds,
                                               std::chrono::steady_clock::time_point now);

// Erases the forgotten roots' records and stops watching them, in one
// section under the state lock, so that any registration asked for after it
// is carried out after the removal. Gives how many were forgotten; none when
// the state lock is broken.
std::size_t forget_roots(DaemonState& state, WatcherHandle& watcher, const ForgetBounds& bounds);

}  // namespace tq
