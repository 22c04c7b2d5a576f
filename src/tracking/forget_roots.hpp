#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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

// When the first of the roots left would be forgotten if nothing changed
// meanwhile; none while no root could be. Needs the state lock held.
std::optional<std::chrono::steady_clock::time_point> next_forget_time(const StateData& data,
                                                                       const ForgetBounds& bounds);

// What a forgetting pass did, and when the next is due.
struct ForgetPass {
    std::size_t forgotten = 0;
    std::optional<std::chrono::steady_clock::time_point> next;
};

// Erases the forgotten roots' records and stops watching them, in one
// section under the state lock, so that any registration asked for after it
// is carried out after the removal. Forgets none when the state lock is
// broken.
ForgetPass forget_roots(DaemonState& state, WatcherHandle& watcher, const ForgetBounds& bounds);

}  // namespace tq
